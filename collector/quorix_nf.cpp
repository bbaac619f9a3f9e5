// Start-up, command line, receive loop and termination of both collectors.
#include "collector/quorix_nf.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "baseline/baseline.h"
#include "collector/collector.h"
#include "collector/linux_udp.h"
#include "collector/udp_batch.h"
#include "decode/v9.h"
#include "output/scramline.h"
#include "rules/readKeyopts.h"
#include "rules/readNetwork.h"
#include "rules/readallowedPorts.h"

volatile sig_atomic_t kill_flag = 0;
volatile sig_atomic_t shouldDump = 0;

namespace {

// Datagrams are taken off the socket in batches, each whole (up to 65,535
// bytes). The flags are still examined between every two of them.
struct RecvState {
  UdpBatch batch;
  int next = 0;  // next datagram of the batch to decode
};
RecvState g_recv;

void timer_handler(int) { shouldDump = 1; }
void kill_handler(int) { kill_flag = 1; }

// The three signals whose handlers set the loop's flags.
sigset_t g_loop_signals;

void print_usage(const char* prog) {
  printf(
      "usage: %s \t\t\t\t\t-i      eth_itf_IPaddr \t\t\t\t-p\tportNbr \t\t\t\t-v      [1 | 5 | "
      "7] \t\t\t\t-d      pktDirName \t\t\t\t-w      workinglogName \t\t\t\t-hs     hashSize "
      "\t\t\t\t-md     max_duration \t\t\t\t-ad     alarm_duration \t\t\t\t-uid    userID  of "
      "mervale \t\t\t-gid    groupID of mervale\t\t\t-basec  baseline conf file name\n",
      prog);
}

// atol semantics (leading blanks, sign, digits), without overflow: values
// beyond a long clamp to its range.
long to_long(const char* s) {
  errno = 0;
  return strtol(s, nullptr, 10);
}

int to_int(const char* s) {
  long v = to_long(s);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool interval_valid(long a) { return a > 0 && (60 % a == 0 || a % 60 == 0); }

[[noreturn]] void terminate_with(Collector& c, int status) {
  c.finish();
  fflush(stdout);
  exit(status);
}

// Blocks until the socket is readable or one of our signals arrives. The
// signals are blocked from the flag check until ppoll atomically restores
// the old mask, so an expiry or SIGTERM cannot slip in between the check and
// the wait and be left unseen until the next datagram.
void wait_for_datagram(int fd) {
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &g_loop_signals, &old_mask);
  if (!kill_flag && !shouldDump) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    if (ppoll(&p, 1, nullptr, &old_mask) < 0 && errno != EINTR) {
      perror("recvfrom");
      exit(-1);
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// Takes up to a batch of queued datagrams off the socket without blocking.
// Returns their number, 0 when none is queued, -1 on a receive failure.
// A datagram cut short is dropped and counted by the batch.
int receive_batch(int fd, RecvState& r) {
  r.next = 0;
  return r.batch.receive(fd);
}

void decode_next(Collector& c, RecvState& r) {
  c.decode_datagram(r.batch.data(r.next), r.batch.length(r.next), r.batch.source(r.next));
  ++r.next;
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

void drain_queue(Collector& c, int fd, RecvState& r) {
  const int64_t deadline = monotonic_ns() + kDrainNanos;
  long taken = 0;
  while (r.next < r.batch.count()) decode_next(c, r);
  while (taken < kDrainLimit && monotonic_ns() < deadline && receive_batch(fd, r) > 0) {
    taken += r.batch.count();
    while (r.next < r.batch.count()) decode_next(c, r);
  }
}

[[noreturn]] void receive_loop(Collector& c, int fd) {
  RecvState& r = g_recv;
  if (!r.batch.ok()) {
    fputs("out of memory\n", stderr);
    exit(-1);
  }

  for (;;) {
    if (kill_flag) {
      drain_queue(c, fd, r);
      terminate_with(c, 0);
    }
    if (shouldDump == 1) {
      if (int st = c.dump_instant(); st != 0) terminate_with(c, st);
      shouldDump = 0;
    }

    if (r.next < r.batch.count()) {
      decode_next(c, r);
      continue;
    }

    int n = receive_batch(fd, r);
    if (n > 0) continue;
    if (n < 0) {
      perror("recvfrom");
      exit(-1);
    }
    wait_for_datagram(fd);
  }
}

bool install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no automatic restart: a blocked wait must return
  return sigaction(sig, &sa, nullptr) == 0;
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

int quorix_main(int argc, char** argv, Flavour flavour) {
  static Settings cfg;
  cfg.flavour = flavour;
  const bool v9 = cfg.v9();
  // Test seam: a clock that stands still at the given second, so that two
  // runs write the same files.
  if (const char* fake = getenv("QX_FAKE_CLOCK"); fake != nullptr && *fake != '\0')
    qx_clock::set_fake(strtoll(fake, nullptr, 10));
  baselineV9 = v9;

  // 1. banner
  if (v9) {
    printf("quorix_nf version 2.4.6 build 1, NetFlow v9 and IPFIX collector, released %s\n\n",
           QX_VERSION_DATE);
  } else {
    printf("qx_nf version 2.4.2 build 1, NetFlow v1/v5/v7 collector, released %s\n\n",
           QX_VERSION_DATE);
  }

  // 2. command line
  if (argc < 23) {
    print_usage(argv[0]);
    fflush(stdout);
    exit(-1);
  }

  // 3. listening address
  const char* ipArg = argv[2];
  switch (parse_listen_address(ipArg, &cfg.itf_ip)) {
    case AddrVerdict::NonDigit:
      printf("invalid IP %s \n", ipArg);
      fflush(stdout);
      exit(-2);
    case AddrVerdict::BadFormat:
      printf("invalid format for interface IP addr %s\n", ipArg);
      fflush(stdout);
      exit(-1);
    case AddrVerdict::Ok:
      break;
  }
  printf("monitorInterface=%u.%u.%u.%u\n", cfg.itf_ip >> 24, (cfg.itf_ip >> 16) & 0xFF,
         (cfg.itf_ip >> 8) & 0xFF, cfg.itf_ip & 0xFF);

  // 4. port
  long port = to_long(argv[4]);
  if (port > 65535 || port < 1) {
    printf("Wrong portNbr %d in file qx_nf.conf. Port number should be within 1-65535.\n",
           to_int(argv[4]));
    fflush(stdout);
    exit(-1);
  }
  cfg.mon_port = static_cast<int>(port);
  printf("monitor port=%d\n", cfg.mon_port);

  // 5. file names
  cfg.final_log = argv[8];
  cfg.working_log = argv[10];
  printf("finallog=%s workinglog=%s\n", cfg.final_log.c_str(), cfg.working_log.c_str());

  // 6. numbers
  long hs = to_long(argv[12]);
  cfg.hash_size = static_cast<uint32_t>(hs);
  cfg.max_duration = to_long(argv[14]);
  cfg.alarm_duration = to_long(argv[16]);
  cfg.user_id = to_int(argv[18]);
  cfg.group_id = to_int(argv[20]);
  cfg.baseline_conf = argv[22];
  if (v9) {
    printf("hs=%u md=%lu ad=%lu uid=%u gid=%i\n", cfg.hash_size,
           static_cast<unsigned long>(cfg.max_duration), static_cast<unsigned long>(cfg.alarm_duration),
           static_cast<unsigned>(cfg.user_id), cfg.group_id);
  } else {
    printf("hs=%u md=%u ad=%u uid=%i gid=%i\n", cfg.hash_size, static_cast<unsigned>(cfg.max_duration),
           static_cast<unsigned>(cfg.alarm_duration), cfg.user_id, cfg.group_id);
  }

  // 7. dump interval; zero and negative intervals cannot arm the timer
  if (!interval_valid(cfg.alarm_duration)) {
    printf(
        "alarm_duration in conf file must be one of the following values:\n1, 2, 3, 4, 5, 6, 10, "
        "12, 15, 20, 30, 60\n");
    fflush(stdout);
    exit(-1);
  }
  if (hs < 1 || hs > 2147483647L) {
    printf("Wrong hashSize %s. Hash size should be within 1-2147483647.\n", argv[12]);
    fflush(stdout);
    exit(-1);
  }
  if (!scramline_client_id_from_env()) {
    printf("%s\n", scramline_client_id_error());
    fflush(stdout);
    exit(-1);
  }

  // 8.
  if (v9) {
    printf("numRouterConfig = %d\n", numRouterConfig);
    printf("maxTemplatesPerIP = %d\n", maxTemplatesPerIP);
  }

  // 9.
  baselineInterval = cfg.alarm_duration;

  // 10. baseline configuration
  printf("baselineConfFile=%s\n", cfg.baseline_conf.c_str());
  if (readBaselineConf(cfg.baseline_conf.c_str()) != 1) {
    fflush(stdout);
    exit(-1);
  }

  // 11. echo
  printf("alertToSec=%d\n", alertToSec);
  printf("baselineDataFile=%s\n", baselineDataFile);
  printf("entryLowerFold=%3.2f\n", entryLowerFold);
  printf("entryUpperFold=%3.2f\n", entryUpperFold);
  printf("bytesLowerFold=%3.2f\n", bytesLowerFold);
  printf("bytesUpperFold=%3.2f\n", bytesUpperFold);
  printf("BytesLowerThreshold=%3.2f\n", absBytesLowerLmt);
  printf("BytesUpperThreshold=%3.2f\n", absBytesUpperLmt);
  printf("downMoveMin=%d\n", static_cast<int>(upperDuration));
  printf("upMoveMin=%d\n", static_cast<int>(lowerDuration));
  printf("validPoints=%d\n", static_cast<int>(validPoints));
  printf("maxBuildTimes=%d\n", static_cast<int>(maxBuildTimes));
  printf("refreshAll=%d\n", static_cast<int>(refreshAll));

  // Hidden switch: run every dump on the receive thread, as a check that
  // the writer thread writes the same files.
  const char* single = getenv("QX_SINGLE_THREAD_DUMP");
  static Collector collector(cfg, !(single != nullptr && strcmp(single, "1") == 0));
  RuleSet& rules = collector.rules();

  // 12. rule set 0
  printf("network conf=%s\n", network_conf[0]);
  if (int st = read_allowedNetwork(rules, network_conf[0]); st != 0) {
    fflush(stdout);
    exit(st);
  }
  printf("port conf=%s\n", port_conf[0]);
  if (int st = read_allowedPorts(rules, port_conf[0]); st != 0) {
    fflush(stdout);
    exit(st);
  }
  printf("keyopts conf=%s\n", keyopts_conf[0]);
  read_keyopts(rules, keyopts_conf[0]);

  // 13.
  printf("RESET_SOURCEMAC=%d RESET_DESTINMAC=%d\n", rules.RESET_SOURCEMAC, rules.RESET_DESTINMAC);
  printf("RESET_SNMPINITF=%d RESET_SNMPOUITF=%d\n", rules.RESET_SNMPINITF, rules.RESET_SNMPOUITF);
  printf("RESET_ASNSOURCE=%d RESET_ASNDESTIN=%d\n", rules.RESET_ASNSOURCE, rules.RESET_ASNDESTIN);

  // 14, 15. tables
  if (!collector.create_tables()) {
    fflush(stdout);
    exit(-1);
  }

  // 16. termination signals
  sigemptyset(&g_loop_signals);
  sigaddset(&g_loop_signals, SIGINT);
  sigaddset(&g_loop_signals, SIGTERM);
  sigaddset(&g_loop_signals, SIGALRM);
  install(SIGINT, kill_handler);
  install(SIGTERM, kill_handler);

  // 17. baseline state
  setInitialConditions();
  readOldBaseline(baselineDataFile);
  initialAltnBaseline();

  // 18, 19. interval timer
  install(SIGALRM, timer_handler);
  {
    qx_clock::Now now = qx_clock::now();
    struct tm lt = qx_clock::local_time(now.sec);
    TimerDelay d = first_expiry_delay(lt.tm_sec, now.usec, cfg.alarm_duration);
    struct itimerval it {};
    it.it_value.tv_sec = d.sec;
    it.it_value.tv_usec = d.usec;
    it.it_interval.tv_sec = cfg.alarm_duration;
    it.it_interval.tv_usec = 0;
    if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
      perror("setitimer");
      fflush(stdout);
      exit(-1);
    }
  }

  // 20. socket
  int fd = udp_open(cfg.itf_ip, cfg.mon_port);
  if (fd < 0) {
    fflush(stdout);
    exit(-1);
  }

  // 21.
  printf("quorix_nf is ready to receive Netflow packets\n");
  fflush(stdout);

  // 22. the first header line; the first datagrams are decoded, not discarded
  collector.start();

  receive_loop(collector, fd);
}
