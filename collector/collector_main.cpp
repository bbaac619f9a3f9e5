// Start-up, command line, receive loop and termination of both collectors.
#include "collector/collector_main.h"

#include <signal.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "baseline/baseline.h"
#include "collector/cli_options.h"
#include "collector/collector.h"
#include "collector/help_text.h"
#include "collector/hook_runner.h"
#include "collector/linux_udp.h"
#include "collector/loop_events.h"
#include "collector/udp_batch.h"
#include "collector/startup_checks.h"
#include "collector/status_lines.h"
#include "decode/v9.h"
#include "base/client_id.h"
#include "rules/rule_block.h"
#include "rules/rules6_files.h"

namespace {

void print_usage(const char* prog) {
  printf(
      "usage: %s \t\t\t\t\t-i      eth_itf_IPaddr \t\t\t\t-p\tportNbr \t\t\t\t-v      [1 | 5 | "
      "7] \t\t\t\t-d      pktDirName \t\t\t\t-w      workinglogName \t\t\t\t-hs     hashSize "
      "\t\t\t\t-md     max_duration \t\t\t\t-ad     alarm_duration \t\t\t\t-uid    userID  of "
      "mervale \t\t\t-gid    groupID of mervale\t\t\t-basec  baseline conf file name\n",
      prog);
}

int clamp_int(long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool interval_valid(long a) { return a > 0 && (60 % a == 0 || a % 60 == 0); }

// Takes up to a batch of queued datagrams off the socket without blocking
// and decodes them. Returns their number, 0 when none is queued, -1 on a
// receive failure. A datagram cut short is dropped and counted by the batch.
int receive_and_decode(Collector& c, int fd, UdpBatch& batch, BatchPacing* pacing = nullptr) {
  const int n = batch.receive(fd);
  c.count_truncated(batch.take_truncated());
  size_t bytes = 0;
  for (int i = 0; i < batch.count(); ++i) {
    c.decode_in_batch(batch.data(i), batch.length(i), batch.source(i));
    bytes += batch.length(i);
  }
  c.end_batch();
  if (pacing != nullptr) pacing->received(n, bytes);
  return n;
}

// Datagrams the system had already queued when the termination signal came
// still belong to this run: decode them before the last dump. Bounded in
// count and in time, so that neither a sender that never pauses nor a run of
// costly datagrams can hold the exit up for long (a service manager's stop
// timeout would otherwise kill the collector and lose the whole interval).
constexpr long kDrainLimit = 100000;
constexpr int64_t kDrainNanos = 3000000000LL;

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void drain_queue(Collector& c, int fd, UdpBatch& batch) {
  const int64_t deadline = monotonic_ns() + kDrainNanos;
  long taken = 0;
  while (taken < kDrainLimit && monotonic_ns() < deadline) {
    const int n = receive_and_decode(c, fd, batch);
    if (n <= 0) break;
    taken += n;
  }
}

// Ends the collector: the last interval handed over, every dump written.
int finish_with(Collector& c, int status) {
  c.finish();
  fflush(stdout);
  return status;
}

// One wait for the socket, the signals and the dump timer, then whatever
// they asked for, in the order stop, dump, counters, datagrams. Signals and
// the timer are looked at between two batches of datagrams. After a batch
// that was not full the loop first lingers (see BatchPacing) while more
// datagrams gather; a signal or the timer ends that wait at once.
int receive_loop(Collector& c, int fd, LoopEvents& events) {
  UdpBatch batch;
  if (!batch.ok()) {
    fputs("out of memory\n", stderr);
    return -1;
  }
  BatchPacing pacing(batch.batch(), udp_receive_buffer(fd));
  for (;;) {
    const int64_t linger = pacing.wait_ns();
    // After a linger the gathered datagrams are taken whatever ended it.
    const int readable = linger > 0 ? (events.linger(linger) < 0 ? -1 : 1) : events.wait(fd);
    if (readable < 0) {
      perror("recvfrom");
      return -1;
    }
    const LoopRequests rq = events.take();
    if (rq.stop) {
      drain_queue(c, fd, batch);
      return finish_with(c, 0);
    }
    if (rq.dump) {
      // Datagrams that gathered during the wait were in time for this
      // interval: they would have been taken already without it.
      if (linger > 0 && receive_and_decode(c, fd, batch, &pacing) < 0) {
        perror("recvfrom");
        return -1;
      }
      if (int st = c.dump_instant(); st != 0) return finish_with(c, st);
    }
    if (rq.counters) {
      fputs(interval_line(c.program(), qx_clock::now_sec(), c.interval_so_far()).c_str(), stdout);
    }
    if (readable > 0 && receive_and_decode(c, fd, batch, &pacing) < 0) {
      perror("recvfrom");
      return -1;
    }
  }
}

}  // namespace

AddrVerdict parse_listen_address(const char* arg, uint32_t* out) {
  uint32_t parts[4] = {0, 0, 0, 0};
  int count = 0;
  bool too_big = false;
  const char* p = arg;
  for (;;) {
    while (*p == '.') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '.') ++p;
    size_t len = static_cast<size_t>(p - start);
    uint32_t value = 0;
    for (size_t i = 0; i < len; ++i) {
      if (start[i] < '0' || start[i] > '9') return AddrVerdict::NonDigit;
      if (value <= 255) value = value * 10 + static_cast<uint32_t>(start[i] - '0');
    }
    if (len > 3 || value > 255) too_big = true;
    if (count < 4) parts[count] = value;
    ++count;
  }
  if (count == 0) return AddrVerdict::NonDigit;
  if (count != 4 || too_big) return AddrVerdict::BadFormat;
  *out = (((parts[0] << 8 | parts[1]) << 8 | parts[2]) << 8) | parts[3];
  return AddrVerdict::Ok;
}

TimerDelay first_expiry_delay(int local_sec, long usec, long interval) {
  long r = local_sec % interval;
  TimerDelay d;
  if (usec > 600000) {
    d.sec = interval - r - 2;
    d.usec = 1600000 - usec;
  } else {
    d.sec = interval - r - 1;
    d.usec = 600000 - usec;
  }
  // Too late in the last second of the slot: the slot's end has passed, so
  // aim at the same point one interval later.
  if (d.sec < 0 || (d.sec == 0 && d.usec == 0)) d.sec += interval;
  return d;
}

namespace {

// What ends start-up before any setting is taken: --help, --version, a
// command line that cannot be run; else the banner (and a word on ignored
// arguments) and on.
StartStep answer_command_line(const CliResult& cli, bool v9, const char* prog) {
  if (cli.action == CliAction::Help) {
    fputs(help_text(v9, prog).c_str(), stdout);
    return StartStep::end(0);
  }
  if (cli.action == CliAction::Version) {
    printf("%s\n", version_line(v9).c_str());
    return StartStep::end(0);
  }
  printf("%s\n\n", version_line(v9).c_str());
  if (cli.action == CliAction::Usage) {
    print_usage(prog);
    fflush(stdout);
    return StartStep::end(-1);
  }
  if (cli.action == CliAction::Error) {
    fflush(stdout);
    fputs(cli.error.c_str(), stderr);
    return StartStep::end(kCliErrorStatus);
  }
  const CliSettings& a = cli.settings;
  if (!a.ignored.empty()) {
    // the positional form has no place for them (a unit file's --stats-file,
    // say): starting, but not without a word
    std::string words;
    for (const std::string& w : a.ignored) words += " '" + w + "'";
    fflush(stdout);
    fprintf(stderr,
            "ignored %zu argument%s after the 22 of the positional form:%s (named options need "
            "the named form, see --help)\n",
            a.ignored.size(), a.ignored.size() == 1 ? "" : "s", words.c_str());
  }
  return StartStep::next();
}

// The listening address. The named form also takes an IPv6 address in
// brackets; the positional -i stays IPv4.
StartStep take_listen_address(const CliSettings& a, Settings& cfg) {
  const char* listen_arg = a.listen_text.c_str();
  const std::string& lt = a.listen_text;
  if (a.named && lt.size() >= 2 && lt.front() == '[' && lt.back() == ']') {
    if (!qx::Addr6::parse(lt.substr(1, lt.size() - 2).c_str(), &cfg.itf_ip6)) {
      printf("invalid IP %s \n", listen_arg);
      fflush(stdout);
      return StartStep::end(-2);
    }
    cfg.listen6 = true;
    printf("monitorInterface=[%s]\n", cfg.itf_ip6.str().c_str());
    return StartStep::next();
  }
  switch (parse_listen_address(listen_arg, &cfg.itf_ip)) {
    case AddrVerdict::NonDigit:
      printf("invalid IP %s \n", listen_arg);
      fflush(stdout);
      return StartStep::end(-2);
    case AddrVerdict::BadFormat:
      printf("invalid format for interface IP addr %s\n", listen_arg);
      fflush(stdout);
      return StartStep::end(-1);
    case AddrVerdict::Ok:
      printf("monitorInterface=%u.%u.%u.%u\n", cfg.itf_ip >> 24, (cfg.itf_ip >> 16) & 0xFF,
             (cfg.itf_ip >> 8) & 0xFF, cfg.itf_ip & 0xFF);
      break;
  }
  return StartStep::next();
}

// The settings no check refuses here (the checks that need them come later).
void take_plain_settings(const CliSettings& a, Settings& cfg) {
  // Table size, longest transaction, dump interval, file owner.
  cfg.hash_size = static_cast<uint32_t>(a.hash_size);
  cfg.max_duration = a.max_duration;
  cfg.alarm_duration = a.interval;
  cfg.user_id = a.owner;
  cfg.group_id = a.group;
  cfg.baseline_conf = a.baseline_conf;
  cfg.stats_file = a.stats_file;
  cfg.instance = a.instance;
  cfg.alert_command = a.alert_command;
  cfg.dump_command = a.dump_command;
  cfg.hook_timeout = a.hook_timeout;
  cfg.allow_file = a.allow_file;
  cfg.sampling = a.sampling;
  cfg.sampling_drop_unknown = a.sampling_drop_unknown;
  cfg.sampling_rates_file = a.sampling_rates;
}

// The IPv6 series' files (quorix_nf only) and the echo of the table,
// duration, interval and owner settings.
StartStep take_ipv6_series(const CliSettings& a, Settings& cfg, const char* prog) {
  const bool v9 = cfg.v9();
  if (!a.final_prefix6.empty()) {
    if (!v9) {
      fprintf(stderr, "%s: the IPv6 series (--prefix6, --working-log6) is quorix_nf's only\n",
              prog);
      fflush(stdout);
      return StartStep::end(kCliErrorStatus);
    }
    cfg.final_log6 = a.final_prefix6;
    cfg.working_log6 = a.working_log6;
    cfg.hash_size6 = static_cast<uint32_t>(a.hash_size6 >= 0 ? a.hash_size6 : a.hash_size);
    printf("finallog6=%s workinglog6=%s hs6=%u\n", cfg.final_log6.c_str(),
           cfg.working_log6.c_str(), cfg.hash_size6);
  }
  if (v9) {
    printf("hs=%u md=%lu ad=%lu uid=%u gid=%i\n", cfg.hash_size,
           static_cast<unsigned long>(cfg.max_duration), static_cast<unsigned long>(cfg.alarm_duration),
           static_cast<unsigned>(cfg.user_id), cfg.group_id);
  } else {
    printf("hs=%u md=%u ad=%u uid=%i gid=%i\n", cfg.hash_size, static_cast<unsigned>(cfg.max_duration),
           static_cast<unsigned>(cfg.alarm_duration), cfg.user_id, cfg.group_id);
  }
  return StartStep::next();
}

}  // namespace

StartStep settings_from_command_line(int argc, char** argv, Settings* out, CliSettings* given) {
  Settings& cfg = *out;
  const CliResult cli = parse_command_line(argc, argv);
  if (StartStep s = answer_command_line(cli, cfg.v9(), argv[0]); s.done) return s;
  const CliSettings& a = cli.settings;
  if (StartStep s = take_listen_address(a, cfg); s.done) return s;

  // The port.
  if (a.port > 65535 || a.port < 1) {
    printf("Wrong portNbr %d in file qx_nf.conf. Port number should be within 1-65535.\n",
           clamp_int(a.port));
    fflush(stdout);
    return StartStep::end(-1);
  }
  cfg.mon_port = static_cast<int>(a.port);
  printf("monitor port=%d\n", cfg.mon_port);

  // The dump file names.
  cfg.final_log = a.final_prefix;
  cfg.working_log = a.working_log;
  printf("finallog=%s workinglog=%s\n", cfg.final_log.c_str(), cfg.working_log.c_str());

  take_plain_settings(a, cfg);
  if (StartStep s = take_ipv6_series(a, cfg, argv[0]); s.done) return s;
  *given = a;
  return StartStep::next();
}

StartStep check_settings(Settings& cfg, const CliSettings& given) {
  // The dump interval (zero and negative intervals cannot arm the timer),
  // the table size and the client identifier are checked before any file
  // is read.
  if (!interval_valid(cfg.alarm_duration)) {
    printf(
        "alarm_duration in conf file must be one of the following values:\n1, 2, 3, 4, 5, 6, 10, "
        "12, 15, 20, 30, 60\n");
    fflush(stdout);
    return StartStep::end(-1);
  }
  if (given.hash_size < 1 || given.hash_size > 2147483647L) {
    printf("Wrong hashSize %s. Hash size should be within 1-2147483647.\n",
           given.hash_size_text.c_str());
    fflush(stdout);
    return StartStep::end(-1);
  }
  if (std::string why; !ClientId::from_env(&cfg.client_id, &why)) {
    printf("%s\n", why.c_str());
    fflush(stdout);
    return StartStep::end(-1);
  }
  // Directories a dump could not be written or published in would lose
  // every interval after "ready"; refuse them now.
  std::string msg;
  bool ok = check_dump_directories(cfg.working_log, cfg.final_log, &msg);
  if (ok && cfg.ipv6()) ok = check_dump_directories(cfg.working_log6, cfg.final_log6, &msg);
  if (ok && !cfg.stats_file.empty()) {
    ok = check_writable_directory("stats file", directory_of(cfg.stats_file), &msg);
  }
  // A command that cannot run would fail at every event; say so now.
  for (const auto* cmd : {&cfg.alert_command, &cfg.dump_command}) {
    std::string why;
    if (ok && !cmd->empty() && !command_runnable(cmd->front(), &why)) {
      msg = std::string(cmd == &cfg.alert_command ? "--alert-command" : "--dump-command") + ": " +
            why;
      ok = false;
    }
  }
  if (!ok) {
    fflush(stdout);
    fprintf(stderr, "%s\n", msg.c_str());
    return StartStep::end(-1);
  }
  return StartStep::next();
}

namespace {

// Ends start-up on a failed step: what was printed so far first, then the
// step's message (if it did not print its own) on standard error.
StartStep stop_on(const qx::Status& st) {
  fflush(stdout);
  if (!st.message.empty()) fprintf(stderr, "%s\n", st.message.c_str());
  return StartStep::end(st.exit_status);
}

// The allow list and the sampling rates, when given, with their echo.
qx::Status load_source_lists(Collector& collector) {
  const Settings& cfg = collector.settings();
  if (!cfg.allow_file.empty()) {
    if (qx::Status st = collector.load_allow_list()) return st;
    printf("allow list=%s entries=%zu\n", cfg.allow_file.c_str(),
           collector.allow_list().entries());
  }
  if (cfg.sampling) {
    if (qx::Status st = collector.load_sampling_rates()) return st;
    printf("sampling=auto unknown=%s rates=%s entries=%zu\n",
           cfg.sampling_drop_unknown ? "drop" : "keep",
           cfg.sampling_rates_file.empty() ? "-" : cfg.sampling_rates_file.c_str(),
           collector.sampling_rates().size());
  }
  return qx::Status::ok();
}

// The baseline configuration (it names the rule files and the baseline data
// file), with the echo of what it set. Its reader prints its own messages.
qx::Status read_baseline_settings(Baseline& bl, const Settings& cfg) {
  // The baseline samples once per dump interval.
  bl.settings().interval = cfg.alarm_duration;
  printf("baselineConfFile=%s\n", cfg.baseline_conf.c_str());
  if (bl.read_conf(cfg.baseline_conf.c_str()) != 1) return qx::Status::error("");
  const BaselineSettings& bs = bl.settings();
  printf("alertToSec=%d\n", bs.alert_to_sec);
  printf("baselineDataFile=%s\n", bs.data_file.c_str());
  printf("entryLowerFold=%3.2f\n", bs.entry_lower_fold);
  printf("entryUpperFold=%3.2f\n", bs.entry_upper_fold);
  printf("bytesLowerFold=%3.2f\n", bs.bytes_lower_fold);
  printf("bytesUpperFold=%3.2f\n", bs.bytes_upper_fold);
  printf("BytesLowerThreshold=%3.2f\n", bs.abs_bytes_lower);
  printf("BytesUpperThreshold=%3.2f\n", bs.abs_bytes_upper);
  printf("downMoveMin=%d\n", static_cast<int>(bs.upper_duration));
  printf("upMoveMin=%d\n", static_cast<int>(bs.lower_duration));
  printf("validPoints=%d\n", static_cast<int>(bs.valid_points));
  printf("maxBuildTimes=%d\n", static_cast<int>(bs.max_build_times));
  printf("refreshAll=%d\n", static_cast<int>(bs.refresh_all));
  return qx::Status::ok();
}

// Rule set 0, in force from the start, with the echo of the key options.
// The rule readers print their own messages; a failure's exit status is
// theirs. The IPv6 files come after the "ipv6Baseline" echo, which follows
// the key options among the start-up lines.
qx::Status load_first_rule_set(Collector& collector, Baseline& bl) {
  RuleSet& rules = collector.rules();
  const RuleBlockFiles first = bl.rule_files(0);
  if (int st = load_rule_block(rules, first, false); st != 0) return qx::Status::error("", st);
  if (collector.settings().ipv6()) {
    bl.switch_ipv6_rules();
    if (bl.settings().ipv6_baseline) printf("ipv6Baseline=true\n");
    if (int st = load_rules6(rules, first.network6, first.port6); st != 0)
      return qx::Status::error("", st);
  }
  const qx_rules::KeyOptions& keys = rules.keys;
  printf("RESET_SOURCEMAC=%d RESET_DESTINMAC=%d\n", keys.source_mac, keys.dest_mac);
  printf("RESET_SNMPINITF=%d RESET_SNMPOUITF=%d\n", keys.input_interface, keys.output_interface);
  printf("RESET_ASNSOURCE=%d RESET_ASNDESTIN=%d\n", keys.source_as, keys.dest_as);
  return qx::Status::ok();
}

}  // namespace

StartStep build_collector(const Settings& cfg, bool threaded, std::unique_ptr<Collector>* out) {
  const bool v9 = cfg.v9();
  // The v9 collector's exporter table limits.
  if (v9) {
    printf("numRouterConfig = %d\n", kMaxExporterEntries);
    printf("maxTemplatesPerIP = %d\n", kMaxTemplatesPerExporter);
  }
  *out = std::make_unique<Collector>(cfg, threaded);
  Collector& collector = **out;
  Baseline& bl = collector.baseline();
  bl.settings().v9 = v9;
  if (qx::Status st = load_source_lists(collector)) return stop_on(st);
  if (qx::Status st = read_baseline_settings(bl, cfg)) return stop_on(st);
  if (qx::Status st = load_first_rule_set(collector, bl)) return stop_on(st);
  // Both transaction tables, backed by memory now.
  if (qx::Status st = collector.create_tables()) return stop_on(st);
  return StartStep::next();
}

StartStep open_collector(Collector& collector, LoopEvents& events, int* socket_fd) {
  const Settings& cfg = collector.settings();
  Baseline& bl = collector.baseline();
  // Termination signals end the receive loop after a last dump; a closed
  // terminal (SIGHUP) or a service manager's reload must not lose the
  // interval either.
  events.answer({SIGINT, SIGTERM, SIGHUP, SIGQUIT});

  // The baseline's state, from its data file if there is one.
  bl.start();
  bl.read_data_file(bl.settings().data_file.c_str());
  bl.find_start_hour();

  // The dump timer: first expiry on an interval boundary of the wall clock.
  // SIGALRM asks for a dump at once.
  events.answer({SIGALRM});
  {
    qx_clock::Now now = qx_clock::now();
    struct tm lt = qx_clock::local_time(now.sec);
    TimerDelay d = first_expiry_delay(lt.tm_sec, now.usec, cfg.alarm_duration);
    if (!events.arm_timer(d.sec, d.usec, cfg.alarm_duration)) {
      fflush(stdout);
      return StartStep::end(-1);
    }
  }

  // The socket.
  const int fd =
      cfg.listen6 ? udp_open6(cfg.itf_ip6, cfg.mon_port) : udp_open(cfg.itf_ip, cfg.mon_port);
  if (fd < 0) {
    fflush(stdout);
    return StartStep::end(-1);
  }
  *socket_fd = fd;

  // A crash while writing leaves a cut run in the working log; it is cut
  // off (and kept aside) before anything is appended behind it.
  collector.writer().check_working_log();
  if (cfg.ipv6()) collector.writer6().check_working_log();

  // Start-up is done.
  printf("quorix_nf is ready to receive Netflow packets\n");
  fflush(stdout);

  // The first header line; the first datagrams are decoded, not discarded.
  collector.set_socket(fd);
  collector.start();
  return StartStep::next();
}

int run_collector(Collector& collector, int socket_fd, LoopEvents& events) {
  return receive_loop(collector, socket_fd, events);
}

int quorix_main(int argc, char** argv, Flavour flavour) {
  // Test seam: a clock that stands still at the given second, so that two
  // runs write the same files.
  if (const char* fake = getenv("QX_FAKE_CLOCK"); fake != nullptr && *fake != '\0')
    qx_clock::set_fake(strtoll(fake, nullptr, 10));

  // A closed standard output must not end the collector (writes then fail
  // and are reported); SIGUSR2 has no use here. Messages reach a pipe or a
  // file line by line, in order with standard error, not at the next dump.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  // The loop's signals are blocked here, before any thread starts, and read
  // from a descriptor. A request for the counters during start-up is
  // answered once the loop runs.
  LoopEvents events;
  if (!events.open()) return -1;
  events.answer({SIGUSR1});
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // The collector keeps a reference to the settings: they are declared first.
  Settings cfg;
  cfg.flavour = flavour;
  CliSettings given;
  if (StartStep s = settings_from_command_line(argc, argv, &cfg, &given); s.done) return s.status;
  if (StartStep s = check_settings(cfg, given); s.done) return s.status;

  // Hidden switch: run every dump on the receive thread, as a check that
  // the writer thread writes the same files.
  const char* single = getenv("QX_SINGLE_THREAD_DUMP");
  const bool threaded = !(single != nullptr && strcmp(single, "1") == 0);
  std::unique_ptr<Collector> collector;
  if (StartStep s = build_collector(cfg, threaded, &collector); s.done) return s.status;
  int fd = -1;
  if (StartStep s = open_collector(*collector, events, &fd); s.done) return s.status;
  return run_collector(*collector, fd, events);
}
