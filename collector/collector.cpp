// The collector object: the receive side of an interval and its hand-over
// to the dump writer.
#include "collector/collector.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/helper_thread.h"
#include "collector/exporter_records.h"
#include "collector/socket_drops.h"
#include "collector/status_lines.h"
#include "metrics/prometheus_text.h"
#include "decode/classic.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "format/sampling_rates_file.h"
#include "output/sorter.h"

namespace {
// IPv4 records held back at most: a whole batch of full v5 datagrams
// (64 x 30), 160 KiB that stay in the core's cache.
constexpr size_t kHeldRecords = 2048;
// Intervals that may wait for the writer at once. Beyond that the receive
// loop waits for a table to come back rather than take more memory.
constexpr size_t kMaxTables = 4;
// Blocks of transaction storage kept ready: two blocks hold 262,144 new
// transactions, more than a loaded interval's first fill takes in the time
// the pool needs to make the next one.
constexpr size_t kReadyBlocks = 2;
}  // namespace

Collector::Collector(const Settings& s, bool threaded)
    : s_(s),
      threaded_(threaded),
      writer_(s_),
      writer6_(s_, true),
      report_{&figures_, &limiter_},
      intake_(rules_, s.v9() ? &v9_ : nullptr,
              RecordSink{[](void* c, const FlowRecord& r) { static_cast<Collector*>(c)->hold(&r, 1); },
                         this,
                         [](void* c, FlowRecord* r, size_t n) {
                           static_cast<Collector*>(c)->hold(r, n);
                         }},
              // without the IPv6 series, IPv6 records count as the decoder
              // counts unwanted ones
              s.ipv6() ? RecordSink6{[](void* c, const FlowRecord6& r) {
                                       static_cast<Collector*>(c)->save6(r);
                                     },
                                     this}
                       : RecordSink6{},
              report_) {
  v9_.report = report_;
  SamplingPolicy sampling;
  sampling.on = s.sampling;
  sampling.drop_unknown = s.sampling_drop_unknown;
  sampling.rates = &rates_;
  v9_.sampling = sampling;
  classic_sampling_.policy = sampling;
  intake_.use_allow_list(&allow_);
  intake_.use_classic_sampling(&classic_sampling_);
}

void Collector::hold(const FlowRecord* r, size_t n) {
  figures_.records += n;
  if (held_.capacity() == 0) held_.reserve(kHeldRecords);
  held_.insert(held_.end(), r, r + n);
  if (held_.size() >= kHeldRecords) save_held();
}

void Collector::save_held() {
  cur_->save_batch(held_.data(), held_.size(), s_.max_duration, counters_);
  held_.clear();
}

Collector::~Collector() {
  if (thread_.joinable()) {
    hand_over_.close();
    thread_.join();
  }
}

qx::Status Collector::create_tables() {
  // Both tables are allocated at start-up: one receives while the writer
  // empties the other. Their slot arrays are backed at once, so that the
  // first interval of each does not wait for pages on the receive thread.
  if (threaded_ && s_.hash_size > 0)
    block_pool_ = std::make_unique<qx::BlockPool>(qx::FlowTable::chunk_bytes_for(s_.hash_size),
                                                  kReadyBlocks);
  for (int i = 0; i < 2; ++i) {
    tables_.push_back(std::make_unique<TransactionTable>());
    // the table has said why
    if (!tables_.back()->create(s_.hash_size, true)) return qx::Status::error("");
    tables_.back()->use_block_pool(block_pool_.get());
  }
  cur_ = tables_[0].get();
  if (s_.ipv6()) {
    // The IPv6 tables have a pool of their own: their blocks are of their
    // own size, and a burst of new IPv6 keys must not take the blocks the
    // IPv4 tables count on.
    if (threaded_ && s_.hash_size6 > 0)
      block_pool6_ = std::make_unique<qx::BlockPool>(
          qx::FlowTable6::chunk_bytes_for(s_.hash_size6), kReadyBlocks);
    for (int i = 0; i < 2; ++i) {
      tables6_.push_back(std::make_unique<TransactionTable6>());
      if (!tables6_.back()->create(s_.hash_size6, true)) return qx::Status::error("");
      tables6_.back()->use_block_pool(block_pool6_.get());
    }
    cur6_ = tables6_[0].get();
  }
  hand_over_.give_back(tables_[1].get(), s_.ipv6() ? tables6_[1].get() : nullptr);
  if (s_.v9() && (v9_tables_create(v9_) != 0 || export_stats_create(v9_.stats) != 0))
    return qx::Status::error("out of memory");
  return qx::Status::ok();
}

qx::Status Collector::load_allow_list() {
  std::string err;
  if (!s_.allow_file.empty() && !allow_.load(s_.allow_file, &err))
    return qx::Status::error("allow list " + err);
  return qx::Status::ok();
}

qx::Status Collector::load_sampling_rates() {
  std::string err;
  if (!s_.sampling_rates_file.empty() && !read_sampling_rates(s_.sampling_rates_file, &rates_, &err))
    return qx::Status::error("sampling rates " + err);
  return qx::Status::ok();
}

void Collector::start() {
  cur_->stats = TableStats{};
  cur_->stats.gmt_start = qx_clock::now().sec;
  if (cur6_ != nullptr) cur6_->stats = TableStats{};
  header_ = make_header_line();
  totals_.start_time = qx_clock::now_sec();
  if (socket_fd_ >= 0) socket_queue_drops(socket_fd_, &kernel_drops_seen_);
  auto hook = [this](const std::vector<std::string>& argv, const char* what) {
    if (argv.empty()) return std::unique_ptr<HookRunner>();
    HookRunner::Options o;
    o.argv = argv;
    o.what = what;
    o.program = program();
    o.timeout_s = s_.hook_timeout;
    auto r = std::make_unique<HookRunner>(o);
    r->start();
    return r;
  };
  alert_hook_ = hook(s_.alert_command, "alert command");
  dump_hook_ = hook(s_.dump_command, "dump command");
  if (threaded_) {
    thread_ = qx::start_helper_thread([this] { writer_loop(); });
  }
}

void Collector::writer_loop() {
  qx::become_helper_thread("qx-dump-writer");
  Interval iv;
  while (hand_over_.pop(&iv)) {
    write_and_report(iv);
    fflush(stdout);
    hand_over_.give_back(iv.table, iv.table6);
    iv = Interval{};
  }
  sort_release_scratch();  // the sort's working room is this thread's own
}

DumpCounters Collector::interval_so_far() const {
  DumpCounters f = figures_;
  const TableStats& ts = cur_->stats;
  f.allocation = ts.dropped_no_storage;
  f.table_full = ts.dropped_no_slot;
  f.kept = f.records - ts.dropped_no_slot - ts.dropped_no_storage;
  f.exporters = s_.v9() ? static_cast<uint64_t>(v9_.exporter_count()) : intake_.exporters_seen();
  f.sampling = s_.sampling;
  f.suppressed = limiter_.suppressed();
  f.allow_list = allow_.in_force();
  if (cur6_ != nullptr) {
    const TableStats& t6 = cur6_->stats;
    f.ipv6 = true;
    f.ipv6_kept = f.ipv6_records - t6.dropped_no_slot - t6.dropped_no_storage;
  }
  return f;
}

DumpCounters Collector::take_figures() {
  DumpCounters f = interval_so_far();
  for (const std::string& line : limiter_.overflow_lines()) fputs(line.c_str(), stdout);
  limiter_.take_suppressed();
  limiter_.new_interval();
  figures_ = DumpCounters{};
  return f;
}

void Collector::write_and_report(Interval& iv) {
  const auto t0 = std::chrono::steady_clock::now();
  // An interval that cannot be held in memory ends the collector, as any
  // allocation that fails does: the next would find no more room.
  auto written = [](const qx::Status& st) {
    if (!st) return;
    fprintf(stderr, "%s\n", st.message.c_str());
    exit(st.exit_status);
  };
  written(writer_.write(iv));
  // The IPv6 file of the interval follows its IPv4 file.
  TableStats stats6;
  if (s_.ipv6()) {
    if (iv.table6 != nullptr) stats6 = iv.table6->stats;
    written(writer6_.write(iv));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  DumpCounters f = iv.counters.figures;
  uint64_t drops = 0;
  if (socket_fd_ >= 0 && socket_queue_drops(socket_fd_, &drops)) {
    f.kernel_drops = drops >= kernel_drops_seen_ ? drops - kernel_drops_seen_ : 0;
    kernel_drops_seen_ = drops;
  }
  const int64_t now = qx_clock::now_sec();
  take_hook_counts(&f);
  totals_.sum.add(f);
  totals_.dumps += 1;
  totals_.last_dump_seconds = seconds;
  totals_.last_dump_time = now;
  std::string line = dump_line(program(), now, f, seconds, writer_.last_published);
  if (s_.ipv6()) {
    line.pop_back();
    line += " file6=" + (writer6_.last_published.empty() ? "-" : writer6_.last_published) + "\n";
  }
  fputs(line.c_str(), stdout);
  if (!s_.stats_file.empty()) {
    const std::string labels = prometheus_labels(program(), s_.instance);
    std::string text = prometheus_text(program(), totals_, s_.instance) +
                       alert_metrics_text(labels, iv.counters.alerts);
    text += hook_metrics_text(labels, alert_hook_ ? &alert_hook_seen_ : nullptr,
                              dump_hook_ ? &dump_hook_seen_ : nullptr);
    if (qx::FileIoError e = write_stats_file(s_.stats_file, text))
      fprintf(stderr, "%s\n", stats_file_error(e).c_str());
  }
  if (!writer_.last_published.empty()) run_dump_command(writer_.last_published, f, seconds, now);
  if (s_.ipv6() && !writer6_.last_published.empty()) {
    // The .v6 file's run sees the IPv6 table's counters where the IPv4
    // file's sees the IPv4 table's; the interval's own figures are shared.
    DumpCounters f6 = f;
    f6.records = f.ipv6_records;
    f6.kept = f.ipv6_kept;
    f6.table_full = stats6.dropped_no_slot;
    f6.allocation = stats6.dropped_no_storage;
    run_dump_command(writer6_.last_published, f6, seconds, now);
  }
}

std::string Collector::instance_name() const {
  return s_.instance.empty() ? std::string(program()) + ":" + std::to_string(s_.mon_port)
                             : s_.instance;
}

void Collector::take_hook_counts(DumpCounters* f) {
  f->hooks = alert_hook_ || dump_hook_;
  for (auto [runner, seen] : {std::pair{alert_hook_.get(), &alert_hook_seen_},
                              std::pair{dump_hook_.get(), &dump_hook_seen_}}) {
    if (runner == nullptr) continue;
    HookRunner::Counts c = runner->counts();
    f->hooks_dropped += c.dropped - seen->dropped;
    f->hooks_failed += c.failed - seen->failed;
    *seen = c;
    runner->new_interval();
  }
}

void Collector::run_dump_command(const std::string& file, const DumpCounters& f, double seconds,
                                 int64_t now) {
  if (!dump_hook_) return;
  std::string path = file;
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  char secs[32];
  snprintf(secs, sizeof secs, "%.3f", seconds);
  HookEnv env = {{"QX_EVENT_KIND", "dump"},
                 {"QX_EVENT_TIME", utc_timestamp(now)},
                 {"QX_COLLECTOR", program()},
                 {"QX_INSTANCE", instance_name()},
                 {"QX_FILE", path}};
  add_counters_env(f, &env);
  env.emplace_back("QX_DUMP_SECONDS", secs);
  dump_hook_->submit(std::move(env));
}

void Collector::publish_alert_events() {
  for (const AlertEvent& e : baseline_.alert_state().take_events()) {
    std::string line = alert_line(program(), e);
    fputs(line.c_str(), stdout);
    if (!alert_hook_) continue;
    line.pop_back();  // the newline
    alert_hook_->submit({{"QX_EVENT_KIND", alert_kind_name(e.kind)},
                         {"QX_EVENT_TIME", utc_timestamp(e.time)},
                         {"QX_EVENT_LINE", line},
                         {"QX_COLLECTOR", program()},
                         {"QX_INSTANCE", instance_name()},
                         {"QX_VALUE", alert_number(e.value)},
                         {"QX_MEAN", alert_number(e.mean)},
                         {"QX_DEVIATION", alert_number(e.deviation)},
                         {"QX_LOWER", alert_number(e.lower)},
                         {"QX_UPPER", alert_number(e.upper)},
                         {"QX_RULES_BEFORE", std::to_string(e.rules_before)},
                         {"QX_RULES_AFTER", std::to_string(e.rules_after)}});
  }
}

void Collector::dump() {
  end_batch();
  Interval iv;
  if (s_.v9()) {
    v9_take_header_counts(v9_, &iv.pr, &iv.pl);
    iv.v9_counts = true;
  }
  iv.t = qx_clock::now_sec();
  iv.table = cur_;
  iv.table6 = cur6_;
  iv.counters.figures = take_figures();
  if (s_.v9()) iv.exporters = take_exporter_records(v9_);
  if (s_.v9()) {
    iv.router = v9_.latest_exporter_addr;
    v9_.latest_exporter_addr = 0;
  } else {
    iv.router = intake_.router_ip();
    intake_.router_ip() = 0;
  }
  baseline_.take_header_fields(&iv.alerts.entry, &iv.alerts.traffic, &iv.alerts.rule_change);
  iv.counters.alerts = baseline_.alert_state().status();
  iv.header = std::move(header_);

  // The next interval's table: one the writer has emptied, else a new one
  // while the number of tables allows, else wait for the writer.
  TransactionTable6* next6 = nullptr;
  TransactionTable* next = hand_over_.take_free(false, &next6);
  if (next == nullptr && tables_.size() < kMaxTables) {
    auto t = std::make_unique<TransactionTable>();
    std::unique_ptr<TransactionTable6> t6;
    bool ok = t->create(s_.hash_size);
    if (ok && s_.ipv6()) {
      t6 = std::make_unique<TransactionTable6>();
      ok = t6->create(s_.hash_size6);
    }
    if (ok) {
      t->use_block_pool(block_pool_.get());
      next = t.get();
      tables_.push_back(std::move(t));
      if (t6 != nullptr) {
        t6->use_block_pool(block_pool6_.get());
        next6 = t6.get();
        tables6_.push_back(std::move(t6));
      }
    }
  }

  if (threaded_) {
    size_t waiting = hand_over_.push(std::move(iv));
    if (waiting > 1)
      printf("dump writer behind: %zu intervals waiting to be written\n", waiting);
  } else {
    write_and_report(iv);
    hand_over_.give_back(iv.table, iv.table6);
  }
  if (next == nullptr) next = hand_over_.take_free(true, &next6);
  cur_ = next;
  cur6_ = next6;
  header_ = make_header_line();
}

int Collector::dump_instant() {
  end_batch();
  baseline_.add_counts(counters_.trans_count, counters_.byte_count);
  counters_ = TrafficCounters{};
  const int st = baseline_.step(rules_);
  publish_alert_events();
  if (st != 0) return st;
  dump();
  fflush(stdout);
  cur_->stats = TableStats{};
  cur_->stats.gmt_start = qx_clock::now().sec;
  if (cur6_ != nullptr) cur6_->stats = TableStats{};
  return 0;
}

void Collector::finish() {
  dump();
  if (thread_.joinable()) {
    hand_over_.close();
    thread_.join();
  }
  writer_.end();
  // The last file's command still runs, within its time limit.
  if (alert_hook_) alert_hook_->stop();
  if (dump_hook_) dump_hook_->stop();
  if (s_.ipv6()) writer6_.end();
  baseline_.add_counts(counters_.trans_count, counters_.byte_count);
  counters_ = TrafficCounters{};
  baseline_.save_on_quit();
}
