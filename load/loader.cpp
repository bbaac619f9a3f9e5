#include "load/loader.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/clock.h"

namespace load {

namespace {

std::string time_column(Table t) { return t == Table::exporter_stats ? "interval_start" : "time"; }

}  // namespace

Loader::Loader(ClickHouse* ch, StateFile* state, LoaderOptions o, WaitFn wait, LogFn log)
    : ch_(ch), state_(state), o_(std::move(o)), wait_(std::move(wait)), log_(std::move(log)),
      crashed_in_flight_(state->in_flight()) {}

bool Loader::failed(const std::string& what, const Reply& r) {
  ++failures_;
  c_.server_up = r.reached;
  int64_t now = qx_clock::now().sec;
  if (!c_.waiting || now - last_message_ >= o_.repeat_message_s) {
    log_("waiting for ClickHouse at " + ch_->shown_url() + " to " + what + ": " + r.summary() +
         (c_.waiting ? " (still, " + std::to_string(failures_) + " attempts)" : "; retrying"));
    last_message_ = now;
  }
  c_.waiting = true;
  delay_ms_ = delay_ms_ == 0 ? o_.retry_first_ms : std::min(delay_ms_ * 2, o_.retry_max_ms);
  return wait_(delay_ms_);
}

void Loader::recovered() {
  c_.server_up = true;
  if (c_.waiting)
    log_("ClickHouse at " + ch_->shown_url() + " answers again after " + std::to_string(failures_) +
         " failed attempt(s)");
  c_.waiting = false;
  failures_ = 0;
  delay_ms_ = 0;
}

// Asks which optional settings the server knows, and checks that the tables
// have every column the inserts name.
bool Loader::connect(bool need6) {
  if (need6 && !checked6_) connected_ = false;
  while (!connected_) {
    Reply r = ch_->query(
        "SELECT name FROM system.settings WHERE name IN "
        "('insert_deduplication_token', 'input_format_parallel_parsing')");
    if (!r.ok()) {
      if (!failed("answer", r)) return false;
      continue;
    }
    has_token_ = r.body.find("insert_deduplication_token") != std::string::npos;
    has_parallel_parsing_ = r.body.find("input_format_parallel_parsing") != std::string::npos;
    Reply cols = ch_->query("SELECT table, name FROM system.columns WHERE database = " +
                            sql_quote(o_.database) + " FORMAT TSV");
    if (!cols.ok()) {
      if (!failed("list the columns of " + o_.database, cols)) return false;
      continue;
    }
    std::set<std::string> have;
    for (size_t p = 0; p < cols.body.size();) {
      size_t nl = cols.body.find('\n', p);
      if (nl == std::string::npos) nl = cols.body.size();
      have.insert(cols.body.substr(p, nl - p));
      p = nl + 1;
    }
    std::string missing;
    for (Table t : {Table::transactions, Table::exporter_stats, Table::intervals, Table::transactions6}) {
      if (t == Table::transactions6 && !need6) continue;
      std::string list = table_columns(t);
      for (size_t p = 0; p < list.size();) {
        size_t comma = list.find(", ", p);
        std::string col = list.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        if (have.count(std::string(table_name(t)) + "\t" + col) == 0) {
          missing = std::string(table_name(t)) + "." + col;
          break;
        }
        p = comma == std::string::npos ? list.size() : comma + 2;
      }
      if (!missing.empty()) break;
    }
    if (!missing.empty()) {
      Reply fake;
      fake.reached = true;
      fake.status = 404;
      fake.body = "no column " + o_.database + "." + missing + " (create the tables with --init-schema)";
      if (!failed("hold the tables", fake)) return false;
      continue;
    }
    connected_ = true;
    checked6_ = checked6_ || need6;
    recovered();
  }
  return true;
}

int64_t Loader::present(const std::string& file, const Insert& in, Reply* r) {
  ++c_.checks;
  std::string tc = time_column(in.table);
  *r = ch_->query("SELECT count() FROM " + o_.database + "." + table_name(in.table) +
                  " WHERE instance = " + sql_quote(o_.encode.instance) + " AND file = " + sql_quote(file) +
                  " AND line BETWEEN " + std::to_string(in.first_line) + " AND " + std::to_string(in.last_line) +
                  " AND " + tc + " BETWEEN toDateTime(" + std::to_string(in.min_time) + ") AND toDateTime(" +
                  std::to_string(in.max_time) + ")");
  if (!r->ok()) return -1;
  return std::stoll("0" + r->body.substr(0, r->body.find('\n')));
}

bool Loader::send(const std::string& file, const Insert& in, size_t step, bool check_first) {
  std::string statement = "INSERT INTO " + o_.database + "." + table_name(in.table) + " (" +
                          table_columns(in.table) + ") FORMAT RowBinary";
  // One block per insert: it becomes one part, whole or not at all. A
  // Distributed table forwards it before answering.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"max_insert_block_size", std::to_string(std::max<uint64_t>(in.rows, o_.encode.slice_rows))},
      {"insert_distributed_sync", "1"}};
  if (has_parallel_parsing_) settings.push_back({"input_format_parallel_parsing", "0"});
  if (has_token_)
    settings.push_back({"insert_deduplication_token",
                        o_.encode.instance + "/" + file + "/" + std::to_string(step)});
  bool check = check_first;
  for (;;) {
    if (check) {
      Reply r;
      int64_t n = present(file, in, &r);
      if (n < 0) {
        if (!failed("tell whether " + file + " is in", r)) return false;
        continue;
      }
      recovered();
      if (static_cast<uint64_t>(n) == in.rows) {
        log_(file + ": " + table_name(in.table) + " lines " + std::to_string(in.first_line) + "-" +
             std::to_string(in.last_line) + " already in, not sent again");
        return true;
      }
      if (n != 0)
        // An insert is one block, so this means rows from elsewhere under
        // the same instance and file name.
        log_(file + ": " + table_name(in.table) + " holds " + std::to_string(n) + " of " +
             std::to_string(in.rows) + " rows of lines " + std::to_string(in.first_line) + "-" +
             std::to_string(in.last_line) + " already; sending the insert");
      check = false;
    }
    ++c_.inserts;
    Reply r = ch_->insert(statement, settings, in.body);
    if (r.ok()) {
      recovered();
      c_.rows[static_cast<int>(in.table)] += in.rows;
      return true;
    }
    ++c_.retries;
    // The insert may have landed without the answer coming back: ask first.
    check = true;
    if (!failed("take " + file, r)) return false;
  }
}

bool Loader::load_file(const DumpFile& f, const std::string& next) {
  FileRows rows;
  std::string error;
  if (!encode_dump_file(f.path, f.path, o_.encode, &rows, &error)) {
    if (access(f.path.c_str(), F_OK) != 0 && errno == ENOENT) {
      // Removed since the scan: nothing to load, nothing to set aside.
      log_(f.path + ": removed before it was loaded");
      return true;
    }
    log_("set aside, not loaded: " + error);
    ++c_.files_rejected;
    if (!state_->reject(f.path, error, &error)) {
      fatal_ = error;
      return false;
    }
    return true;
  }
  // Only the file under way when an earlier run ended may be partly in.
  bool recovering = !crashed_in_flight_.empty() && crashed_in_flight_ == f.path;
  if (recovering) crashed_in_flight_.clear();
  if (state_->in_flight() != f.path && !state_->begin(f.path, &error)) {
    fatal_ = error;
    return false;
  }
  for (size_t i = 0; i < rows.inserts.size(); ++i)
    if (!send(f.path, rows.inserts[i], i, recovering)) return false;
  if (!state_->finish(f.path, next, &error)) {
    fatal_ = error;
    return false;
  }
  ++c_.files_loaded;
  c_.bytes_read += f.size;
  return true;
}

bool Loader::load(const std::vector<DumpFile>& files, const std::function<void()>& after_file) {
  std::vector<const DumpFile*> todo;
  for (const DumpFile& f : files)
    if (!state_->loaded(f.path) && !state_->rejected(f.path)) todo.push_back(&f);
  if (todo.empty()) return true;
  bool need6 = false;
  for (const DumpFile* f : todo) need6 = need6 || f->v6;
  if (!connect(need6)) return false;
  for (size_t i = 0; i < todo.size(); ++i) {
    const std::string next = i + 1 < todo.size() ? todo[i + 1]->path : std::string();
    if (!load_file(*todo[i], next)) return false;
    if (after_file) after_file();
  }
  return true;
}

}  // namespace load
