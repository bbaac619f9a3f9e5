/*
 * Sends decoded dump files to ClickHouse so that each lands once, with the state file recording
 * which files are begun, loaded or set aside. load drops files the state already settles, connects
 * (checking optional settings and table columns), and on its first call reconciles with the server
 * to find files stored without the state knowing. It then pulls files through next_file, which
 * decodes them in groups, and joins small same-day files into batches. load_batch marks a batch in
 * flight, sends its inserts through send, and finishes it in the state. Every server failure goes
 * through failed, which logs, backs off and waits; a false from the wait function ends the work.
 */
#include "load/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/clock.h"
#include "format/line_codec.h"

namespace load {

namespace {

// exporter_stats rows are timed by interval_start and the other tables by time; present uses the
// result to bound its count by an insert's time range.
std::string time_column(Table t) { return t == Table::exporter_stats ? "interval_start" : "time"; }

// "a", or "a and 4 more" for a batch.
std::string files_text(const std::vector<std::string>& files) {
  return files.size() == 1 ? files[0]
                           : files[0] + " and " + std::to_string(files.size() - 1) + " more";
}

// Whole days since the epoch, for example 86399 gives 0 and 86400 gives 1; batching uses it to
// keep a block inside one day.
uint32_t day_of(uint32_t t) { return t / 86400; }

// A 64-bit xor-and-multiply hash over the bytes, printed as 16 hex digits. The same text always
// gives the same digits, so query ids stay stable across runs and settle can find an insert left
// over from an earlier process.
std::string hash_hex(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char b[17];
  snprintf(b, sizeof b, "%016" PRIx64, h);
  return b;
}

}  // namespace

// crashed_in_flight_ starts as the files the state lists as under way: begun by an earlier run but
// never finished.
Loader::Loader(ClickHouse* ch, StateFile* state, LoaderOptions o, WaitFn wait, LogFn log)
    : ch_(ch), state_(state), o_(std::move(o)), wait_(std::move(wait)), log_(std::move(log)),
      crashed_in_flight_(state->in_flight()) {}

// The return is the wait function's verdict, where false means stop. Logging is throttled: the
// first failure logs "retrying", and while waiting only one line per repeat_message_s follows. The
// delay starts at retry_first_ms and doubles up to retry_max_ms; with a first delay of 500 ms and
// the default cap of 30000, it runs 500, 1000, ..., 16000, 30000, 30000. on_wait_ gets true only
// on the failure that begins a wait.
bool Loader::failed(const std::string& what, const Reply& r) {
  ++failures_;
  c_.server_up = r.reached;
  int64_t now = qx_clock::now().sec;
  if (!c_.waiting || now - last_message_ >= o_.repeat_message_s) {
    log_("waiting for ClickHouse at " + ch_->shown_url() + " to " + what + ": " + r.summary() +
         (c_.waiting ? " (still, " + std::to_string(failures_) + " attempts)" : "; retrying"));
    last_message_ = now;
  }
  const bool began = !c_.waiting;
  c_.waiting = true;
  delay_ms_ = delay_ms_ == 0 ? o_.retry_first_ms : std::min(delay_ms_ * 2, o_.retry_max_ms);
  if (on_wait_) on_wait_(began);
  return wait_(delay_ms_);
}

// Resets the backoff so the next outage starts again from the first delay; the recovery is logged
// only when a wait was under way.
void Loader::recovered() {
  c_.server_up = true;
  c_.last_success = qx_clock::now().sec;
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
  // The transactions6 columns are checked only once a .v6 file needs them, so the first call that
  // needs them forces a full reconnect.
  if (need6 && !checked6_) connected_ = false;
  while (!connected_) {
    Reply r = ch_->query(
        "SELECT name FROM system.settings WHERE name IN "
        "('insert_deduplication_token', 'input_format_parallel_parsing')");
    if (!r.ok()) {
      if (!failed("answer", r)) return false;
      continue;
    }
    // The mere presence of a name in the answer turns the setting on for send.
    has_token_ = r.body.find("insert_deduplication_token") != std::string::npos;
    has_parallel_parsing_ = r.body.find("input_format_parallel_parsing") != std::string::npos;
    Reply cols = ch_->query("SELECT table, name FROM system.columns WHERE database = " +
                            sql_quote(o_.database) + " FORMAT TSV");
    if (!cols.ok()) {
      if (!failed("list the columns of " + o_.database, cols)) return false;
      continue;
    }
    std::set<std::string> have;
    // Each TSV line is "table<TAB>column"; a last line without a newline is still taken.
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
      // table_columns separates names with ", ", so the list is split on that two-byte separator.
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
    // A missing column becomes a failure with a made-up 404 reply, so it takes the same
    // wait-and-retry path: the loader waits for the tables rather than exiting.
    if (!missing.empty()) {
      Reply fake;
      fake.reached = true;
      fake.status = 404;
      fake.body = "no column " + o_.database + "." + missing + " (create the tables with --init-schema)";
      if (!failed("hold the tables", fake)) return false;
      continue;
    }
    connected_ = true;
    // Sticky, so later calls with need6 do not query again.
    checked6_ = checked6_ || need6;
    recovered();
  }
  return true;
}

// The same instance always gives the same prefix, across runs and machines; settle matches running
// queries by it.
std::string Loader::query_prefix() const { return "qx_load-" + hash_hex(o_.encode.instance) + "-"; }

// Polls until no query of this instance runs, waiting 100, 200, 400, 800, then 1000 ms between
// polls. The wait is announced once. Returns false only when told to stop.
bool Loader::settle() {
  bool said = false;
  int delay = 100;
  for (;;) {
    // initial_query_id: the part a Distributed table forwarded to this
    // server when the insert went in through another.
    const std::string p = sql_quote(query_prefix());
    Reply r = ch_->query("SELECT count() FROM system.processes WHERE startsWith(query_id, " + p +
                         ") OR startsWith(initial_query_id, " + p + ")");
    if (!r.ok()) {
      if (!failed("list the queries it runs", r)) return false;
      continue;
    }
    recovered();
    // The "0" prefix makes an empty answer count as 0 rather than throw; "3\n" reads as "03",
    // which is 3.
    if (std::stoll("0" + r.body.substr(0, r.body.find('\n'))) == 0) return true;
    if (!said)
      log_("an insert of instance " + o_.encode.instance +
           " cut off from this loader still runs on the server: waiting for it to end before asking what it stored");
    said = true;
    if (!wait_(delay)) return false;
    delay = std::min(delay * 2, 1000);
  }
}

// Asks in chunks of kChunk names; 650 files take three queries (0-299, 300-599, 600-649). Any name
// found in the table goes into *out.
bool Loader::files_on_server(Table table, const std::vector<std::string>& files, std::set<std::string>* out) {
  // A few hundred names a question keeps it well inside max_query_size.
  constexpr size_t kChunk = 300;
  for (size_t i = 0; i < files.size();) {
    size_t end = std::min(files.size(), i + kChunk);
    std::string list;
    for (size_t k = i; k < end; ++k) list += (k > i ? ", " : "") + sql_quote(files[k]);
    // The answer names each file by its place in the list (from 1), so no
    // name has to survive the trip back as text.
    Reply r = ch_->query("SELECT DISTINCT indexOf([" + list + "], file) FROM " + o_.database + "." +
                         table_name(table) + " WHERE instance = " + sql_quote(o_.encode.instance) +
                         " AND file IN (" + list + ")");
    if (!r.ok()) {
      if (!failed("list the files of instance " + o_.encode.instance + " it holds", r)) return false;
      continue;
    }
    recovered();
    for (size_t p = 0; p < r.body.size();) {
      size_t nl = r.body.find('\n', p);
      if (nl == std::string::npos) nl = r.body.size();
      size_t n = static_cast<size_t>(strtoull(r.body.substr(p, nl - p).c_str(), nullptr, 10));
      // indexOf is 1-based within this chunk's list, so n maps back to files[i + n - 1]; a 0 or
      // anything past the chunk is ignored.
      if (n >= 1 && i + n - 1 < end) out->insert(files[i + n - 1]);
      p = nl + 1;
    }
    i = end;
  }
  return true;
}

// LIMIT 1 inside the count makes each answer 0 or 1. The loop stops at the first table holding a
// row, and an answer not starting with "0" means rows exist.
bool Loader::instance_on_server(bool need6, bool* any) {
  *any = false;
  for (Table t : {Table::intervals, Table::transactions, Table::exporter_stats, Table::transactions6}) {
    if (t == Table::transactions6 && !need6) continue;
    for (;;) {
      Reply r = ch_->query("SELECT count() FROM (SELECT 1 FROM " + o_.database + "." + table_name(t) +
                           " WHERE instance = " + sql_quote(o_.encode.instance) + " LIMIT 1)");
      if (!r.ok()) {
        if (!failed("tell whether it holds rows of instance " + o_.encode.instance, r)) return false;
        continue;
      }
      recovered();
      if (r.body.rfind("0", 0) != 0) {
        *any = true;
        return true;
      }
      break;
    }
  }
  return true;
}

// Runs once per Loader. Files the state lists as in flight are left out of the queries, since they
// are already in crashed_in_flight_. A .v4 file with an interval row is whole, because intervals
// go in last, so the state records it as finished. Any sign of this instance on the server makes
// every other unloaded file count as possibly partly in.
bool Loader::reconcile(const std::vector<const DumpFile*>& todo, bool need6) {
  std::vector<std::string> v4, v6;
  for (const DumpFile* f : todo)
    if (!state_->in_flight(f->path)) (f->v6 ? v6 : v4).push_back(f->path);
  std::set<std::string> whole, some;
  if (!files_on_server(Table::intervals, v4, &whole)) return false;
  // A .v6 file has no interval rows: one with rows there may be in part.
  if (!files_on_server(Table::transactions6, v6, &some)) return false;
  bool doubt = !whole.empty() || !some.empty();
  std::string why = !state_->existed()                         ? "is missing"
                    : state_->form() == StateForm::damaged ? "is damaged"
                    : state_->form() == StateForm::old     ? "is of the first form"
                                                           : "is behind the server";
  // Asked only when no file matched and the state cannot be trusted (missing, damaged or old):
  // rows of the instance anywhere then cast doubt on every file.
  if (!doubt && !state_->trusted() && !instance_on_server(need6, &doubt)) return false;
  if (!whole.empty()) {
    std::vector<std::string> files(whole.begin(), whole.end());
    log_(std::to_string(files.size()) + " file(s) already in ClickHouse that the state file did not list (" +
         files_text(files) + "): not sent again");
    std::string error;
    if (!state_->finish(files, "", &error)) {
      fatal_ = error;
      return false;
    }
  }
  if (!doubt) return true;
  // insert().second keeps a file already listed from being counted twice in n.
  size_t n = 0;
  for (const std::vector<std::string>* list : {&v4, &v6})
    for (const std::string& f : *list)
      if (whole.count(f) == 0 && crashed_in_flight_.insert(f).second) ++n;
  if (n > 0)
    log_("the state file " + why + ": each insert of the " + std::to_string(n) +
         " file(s) not yet loaded is asked for before it is sent");
  return true;
}

// Counts the instance's stored rows that this insert would add. A single file is bounded by its
// line range; a batch is bounded by its files, whose rows all go in one insert per table. Both are
// bounded by the time range. Returns -1 when the query fails, with the reply in *r for failed.
int64_t Loader::present(const std::vector<std::string>& files, const Insert& in, Reply* r) {
  ++c_.checks;
  std::string tc = time_column(in.table);
  std::string where;
  if (files.size() == 1) {
    where = "file = " + sql_quote(files[0]) + " AND line BETWEEN " + std::to_string(in.first_line) + " AND " +
            std::to_string(in.last_line);
  } else {
    // A batch's insert holds every row of its files in that table.
    where = "file IN (";
    for (size_t i = 0; i < files.size(); ++i) where += (i ? ", " : "") + sql_quote(files[i]);
    where += ")";
  }
  *r = ch_->query("SELECT count() FROM " + o_.database + "." + table_name(in.table) +
                  " WHERE instance = " + sql_quote(o_.encode.instance) + " AND " + where + " AND " + tc +
                  " BETWEEN toDateTime(" + std::to_string(in.min_time) + ") AND toDateTime(" +
                  std::to_string(in.max_time) + ")");
  if (!r->ok()) return -1;
  return std::stoll("0" + r->body.substr(0, r->body.find('\n')));
}

// Returns true once the insert is in, whether sent now or found stored; false on stop. Retries run
// through failed. Before the first send when check_first is set, and after every failed send, it
// settles and asks present, so rows that landed despite a lost answer are never sent twice.
bool Loader::send(const std::vector<std::string>& files, const Insert& in, size_t step, bool check_first) {
  const std::string shown = files_text(files);
  const std::string what = files.size() == 1 ? " lines " + std::to_string(in.first_line) + "-" +
                                                   std::to_string(in.last_line)
                                             : " rows of " + std::to_string(files.size()) + " files";
  // Naming the columns makes a table with a different layout refuse the insert rather than take
  // misplaced values.
  std::string statement = "INSERT INTO " + o_.database + "." + table_name(in.table) + " (" +
                          table_columns(in.table) + ") FORMAT RowBinary";
  // One block per insert: it becomes one part, whole or not at all. A
  // Distributed table forwards it before answering.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"max_insert_block_size", std::to_string(std::max<uint64_t>(in.rows, o_.encode.slice_rows))},
      {"insert_distributed_sync", "1"}};
  if (has_parallel_parsing_) settings.push_back({"input_format_parallel_parsing", "0"});
  // The token is built from the instance, first file, file count for a batch, and step, and stays
  // the same across retries and runs. For instance "a", file "/d/f" and step 2, it is "a//d/f/2";
  // a batch of 3 gives "a//d/f/3/2".
  if (has_token_)
    settings.push_back({"insert_deduplication_token",
                        o_.encode.instance + "/" + files[0] + "/" +
                            (files.size() == 1 ? "" : std::to_string(files.size()) + "/") + std::to_string(step)});
  std::string all_files;
  for (const std::string& f : files) all_files += f + "\n";
  // The query id carries the prefix settle looks for, plus a hash of all the file names and the
  // step.
  const std::string query_id = query_prefix() + hash_hex(all_files) + "-" + std::to_string(step);
  bool check = check_first, sent = false;
  for (;;) {
    if (check) {
      // An insert cut off from here (or from an earlier run) may still
      // land: ask once none runs.
      if ((sent || !settled_) && !settle()) return false;
      settled_ = true;
      Reply r;
      int64_t n = present(files, in, &r);
      if (n < 0) {
        if (!failed("tell whether " + shown + " is in", r)) return false;
        continue;
      }
      recovered();
      // An insert is one block that lands whole or not at all, so an exact count means it is in.
      if (static_cast<uint64_t>(n) == in.rows) {
        log_(shown + ": " + table_name(in.table) + what + " already in, not sent again");
        // Rows are credited only when this run sent them; rows stored by an earlier run were not
        // part of this run's work.
        if (sent) {
          // This run's insert landed though its answer was lost.
          c_.rows[static_cast<int>(in.table)] += in.rows;
          c_.rows_found += in.rows;
        }
        return true;
      }
      if (n != 0)
        // An insert is one block, so this means rows from elsewhere under
        // the same instance and file name.
        log_(shown + ": " + table_name(in.table) + " holds " + std::to_string(n) + " of " +
             std::to_string(in.rows) + what + " already; sending the insert");
      check = false;
    }
    ++c_.inserts;
    Reply r = ch_->insert(statement, settings, in.body, query_id);
    sent = true;
    if (r.ok()) {
      recovered();
      c_.rows[static_cast<int>(in.table)] += in.rows;
      return true;
    }
    ++c_.retries;
    // The insert may have landed without the answer coming back: ask first.
    check = true;
    if (!failed("take " + shown, r)) return false;
  }
}

// Files above this size are decoded alone: a few of them side by side would
// hold the rows of all in memory at once; for the same reason the files
// decoded together hold at most kSideBySideGroupBytes between them.
constexpr uint64_t kSideBySideMaxBytes = 8 << 20;
// 8 << 20 is 8 MiB and 32 << 20 is 32 MiB.
constexpr uint64_t kSideBySideGroupBytes = 32 << 20;

// Returns 1 with *out filled, 0 when no file is left, or -1 when the state cannot record a
// rejection. It decodes groups of up to kScramLanes files; a large file always goes alone. With
// room in kScramLanes, sizes 2, 5, 30 and 1 MiB give groups {2, 5}, {30} and {1}.
int Loader::next_file(const std::vector<const DumpFile*>& todo, size_t* j, Encoded* out) {
  for (;;) {
    if (decoded_.empty()) {
      if (*j >= todo.size()) return 0;
      std::vector<const DumpFile*> group;
      uint64_t bytes = 0;
      while (*j < todo.size() && group.size() < kScramLanes) {
        const DumpFile* f = todo[*j];
        bool large = f->size > kSideBySideMaxBytes;
        if ((large || bytes + f->size > kSideBySideGroupBytes) && !group.empty()) break;
        bytes += f->size;
        group.push_back(f);
        ++*j;
        if (large) break;
      }
      std::vector<std::string> paths, errors;
      for (const DumpFile* f : group) paths.push_back(f->path);
      std::vector<FileRows> rows;
      std::vector<bool> ok;
      encode_dump_files(paths, o_.encode, &rows, &errors, &ok);
      for (size_t i = 0; i < group.size(); ++i)
        decoded_.push_back({group[i], std::move(rows[i]), ok[i], std::move(errors[i])});
    }
    Decoded d = std::move(decoded_.front());
    decoded_.pop_front();
    const DumpFile& f = *d.file;
    std::string error = d.error;
    out->file = &f;
    if (d.ok) {
      out->rows = std::move(d.rows);
      return 1;
    }
    struct stat st;
    // lstat, so a path that became a link is seen as one rather than followed.
    if (lstat(f.path.c_str(), &st) != 0 && errno == ENOENT) {
      // Removed since the scan: nothing to load, nothing to set aside.
      log_(f.path + ": removed before it was loaded");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      // Replaced by a link (or anything else) since the scan: skipped, and
      // the next scan names it.
      log_("not loaded: " + error);
      continue;
    }
    // Only a file still present as a regular file is set aside; the rejection goes in the state so
    // later scans skip it.
    log_("set aside, not loaded: " + error);
    ++c_.files_rejected;
    if (!state_->reject(f.path, error, &error)) {
      fatal_ = error;
      return -1;
    }
  }
}

// A batch file: its transactions in one slice at most, every row of it in
// one day (a partition: a block over two would be two parts), and not a
// file that was under way at a crash (that one is asked for alone).
bool Loader::batchable(const Encoded& e) const {
  // A batch file must come alone if it was under way at a crash, must have at most one transaction
  // slice, and every insert of it must start and end on the same day.
  if (crashed_in_flight_.count(e.file->path) != 0) return false;
  int slices = 0;
  for (const Insert& in : e.rows.inserts) {
    if (in.table == Table::transactions || in.table == Table::transactions6) ++slices;
    if (day_of(in.min_time) != day_of(in.max_time)) return false;
  }
  return slices <= 1;
}

bool Loader::joins(const std::vector<Encoded>& batch, const Encoded& e) const {
  // The day check below compares only the first batch file with e; each earlier member already
  // matched the first when it joined.
  if (batch.size() >= o_.batch_files || !batchable(e) || !batchable(batch[0])) return false;
  uint64_t rows[kTables] = {0, 0, 0, 0};
  int day = -1;
  for (const Encoded* b : {&batch.front(), &e}) {
    for (const Insert& in : b->rows.inserts) {
      if (day < 0) day = static_cast<int>(day_of(in.min_time));
      if (static_cast<int>(day_of(in.min_time)) != day) return false;
    }
  }
  for (const Encoded& b : batch)
    for (const Insert& in : b.rows.inserts) rows[static_cast<int>(in.table)] += in.rows;
  for (const Insert& in : e.rows.inserts)
    if ((rows[static_cast<int>(in.table)] += in.rows) > o_.encode.slice_rows) return false;
  return true;
}

bool Loader::load_batch(std::vector<Encoded>& batch, const std::string& next) {
  std::vector<std::string> files;
  for (const Encoded& e : batch) files.push_back(e.file->path);
  std::string error;
  // Only the files under way when an earlier run ended may be partly in.
  bool recovering = false;
  // The flag is set when any file was under way at a crash; erasing it means that check happens
  // only on this attempt.
  for (const std::string& f : files) recovering = crashed_in_flight_.erase(f) != 0 || recovering;
  bool marked = true;
  for (const std::string& f : files) marked = marked && state_->in_flight(f);
  // Files already marked in flight by an earlier run keep that mark, and begin is not called again
  // for them.
  if (!marked && !state_->begin(files, &error)) {
    fatal_ = error;
    return false;
  }
  if (batch.size() == 1) {
    const std::vector<Insert>& ins = batch[0].rows.inserts;
    for (size_t i = 0; i < ins.size(); ++i)
      if (!send(files, ins[i], i, recovering)) return false;
  } else {
    // One insert per table, the files' rows in file order.
    size_t step = 0;
    // In this order the intervals go last, so an interval row still means the whole batch is in.
    for (Table t : {Table::transactions, Table::transactions6, Table::exporter_stats, Table::intervals}) {
      Insert all;
      all.table = t;
      for (Encoded& e : batch)
        for (Insert& in : e.rows.inserts) {
          if (in.table != t) continue;
          if (all.rows == 0) all.min_time = in.min_time, all.max_time = in.max_time;
          all.min_time = std::min(all.min_time, in.min_time);
          all.max_time = std::max(all.max_time, in.max_time);
          all.rows += in.rows;
          all.body += in.body;
          // Each source body is freed once it has been copied, so the batch does not hold its rows
          // twice.
          std::string().swap(in.body);
        }
      if (all.rows == 0) continue;
      // step counts only the tables that had rows.
      if (!send(files, all, step++, recovering)) return false;
    }
  }
  if (!state_->finish(files, next, &error)) {
    fatal_ = error;
    return false;
  }
  for (const Encoded& e : batch) {
    ++c_.files_loaded;
    c_.bytes_read += e.file->size;
  }
  return true;
}

// Returns true when every file is settled, and false on stop or on a fatal state error (then
// fatal() holds the reason).
bool Loader::load(const std::vector<DumpFile>& files, const std::function<void()>& after_file) {
  std::vector<const DumpFile*> todo;
  for (const DumpFile& f : files)
    if (!state_->loaded(f.path) && !state_->rejected(f.path)) todo.push_back(&f);
  if (todo.empty()) return true;
  bool need6 = false;
  for (const DumpFile* f : todo) need6 = need6 || f->v6;
  if (!connect(need6)) return false;
  if (!reconciled_) {
    if (!reconcile(todo, need6)) return false;
    reconciled_ = true;
    std::vector<const DumpFile*> left;
    for (const DumpFile* f : todo)
      if (!state_->loaded(f->path)) left.push_back(f);
    todo.swap(left);
  }
  decoded_.clear();
  size_t j = 0;
  Encoded ahead;
  bool have_ahead = false;
  for (;;) {
    std::vector<Encoded> batch(1);
    if (have_ahead) {
      batch[0] = std::move(ahead);
      have_ahead = false;
    } else {
      int found = next_file(todo, &j, &batch[0]);
      if (found < 0) return false;
      if (found == 0) break;
    }
    // Gather small files behind it; the first that does not fit waits for
    // the next batch.
    while (o_.batch_files > 1 && batchable(batch[0]) && batch.size() < o_.batch_files) {
      Encoded e;
      int found = next_file(todo, &j, &e);
      if (found < 0) return false;
      if (found == 0) break;
      if (!joins(batch, e)) {
        ahead = std::move(e);
        have_ahead = true;
        break;
      }
      batch.push_back(std::move(e));
    }
    // The path of the file that follows this batch: the held-back file, else the next decoded one,
    // else the next undecoded one, else empty at the end.
    const std::string next = have_ahead            ? ahead.file->path
                             : !decoded_.empty() ? decoded_.front().file->path
                             : j < todo.size()   ? todo[j]->path
                                                 : std::string();
    if (!load_batch(batch, next)) return false;
    // after_file runs once per batch, after the state has recorded it.
    if (after_file) after_file();
  }
  return true;
}

}  // namespace load
