// End-to-end harness: runs the real collector programs on loopback with a
// temporary configuration, sends datagrams, stops them with SIGTERM and
// reads the dump files back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/client_id.h"

namespace e2e {

// Path of a built program ("qx_nf", "quorix_nf", "qx_dump").
std::string program_path(const std::string& name);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A rule set: the contents of its three rule files.
struct RuleSet {
  std::string network;  // network rule file text
  std::string ports;    // port rule file text
  std::string keyopts;  // key option file text
};

// Baseline configuration for a test; every common key has a value.
struct ConfigSpec {
  std::vector<RuleSet> rule_sets{RuleSet{}};
  std::map<std::string, std::string> common{
      {"alertToSecond", "false"},    {"entryLowerFold", "2"},
      {"entryUpperFold", "2"},       {"upMoveMin", "5"},
      {"downMoveMin", "3"},          {"bytesLowerThreshold", "2,S"},
      {"bytesUpperThreshold", "2,S"}, {"refreshAll", "0"},
      {"validPoints", "1"},          {"maxBuildTimes", "10"},
      {"debugLevel", "1"},           {"histBSfile", "hist.txt"}};
  // Relative file names in `common` are placed in the temporary directory.
};

// Writes the baseline configuration and the rule files; returns the path of
// the baseline configuration file.
std::string write_config(const TempDir& dir, const ConfigSpec& cfg = ConfigSpec{});

// A free UDP port on 127.0.0.1.
int free_udp_port();

// Result of running a program to completion.
struct RunResult {
  int status = -1;  // exit status (0..255), or -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs a program with arguments, optional extra environment, until it exits
// (killed after timeout_s). Standard input is /dev/null.
RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}, int timeout_s = 60);

// ---- Text and files ----
bool contains(const std::string& hay, const std::string& needle);
size_t count_of(const std::string& hay, const std::string& needle);
// The whole file as it is; empty when it cannot be read.
std::string read_file(const std::string& path);
// A program on PATH or in the sbin and bin directories (sbin is often
// missing from a user's PATH); empty when absent.
std::string find_program(const std::string& name);

// ---- What a collector wrote ----
// The counters lines of one kind (" dump: " or " interval so far: ") in
// standard output, each as its key=value fields and "time", the line's first
// word.
using Fields = std::map<std::string, std::string>;
std::vector<Fields> counter_lines(const std::string& out, const std::string& kind = " dump: ");
// A counter's value; fails the calling test when the line lacks it.
uint64_t num(const Fields& f, const std::string& key);
// The header line (CR...) of a final log; empty when there is none.
std::string header_of(const std::string& log);
// The transaction lines (TI...) of every final log, in order.
std::vector<std::string> transaction_lines(const std::vector<std::string>& logs);

// ---- Exporters ----
// softflowd (its path) reads a capture file once and exports it as NetFlow
// `version` to to_host_port ("127.0.0.1:PORT", "[::1]:PORT"), with extra
// words after.
RunResult export_capture(const std::string& softflowd, const std::string& pcap, const std::string& to_host_port,
                         int version, const std::vector<std::string>& extra = {});

// A UDP socket on 127.0.0.1 with a port of its own, taking an exporter's
// datagrams to pass them on or look into them.
class LoopbackReceiver {
 public:
  LoopbackReceiver();
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;
  int port() const { return port_; }
  // The next datagram within timeout_ms; false when none came.
  bool receive(std::vector<uint8_t>* datagram, int timeout_ms);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// pmacctd (its path) with the configuration file conf, its output in log.
// It reads its capture file (pcap_savefile_wait) and exports the flows when
// stopped: once the log says the capture is read (up to 60 s) it gets
// SIGINT. pump(timeout_ms) is called all the while to take the datagrams,
// then after the exit (up to 60 s, else SIGKILL) until it returns false.
// False when pmacctd could not be started.
bool run_pmacctd(const std::string& pmacctd, const std::string& conf, const std::string& log,
                 const std::function<bool(int)>& pump);

struct CollectorOptions {
  std::string program = "qx_nf";  // or "quorix_nf"
  int interval = 600;             // -ad
  int hashsize = 10007;           // -hs
  int maxduration = 3600;         // -md
  std::string address = "127.0.0.1";
  // Baseline configuration path (write_config); empty: start() writes the
  // default one into the directory.
  std::string conf;
  // -d and -w; empty: pkt and working.log in the directory.
  std::string prefix;
  std::string working;
  std::map<std::string, std::string> env;
  // When not empty: start with the named form (the settings above as
  // --listen, --prefix, ...), followed by these arguments.
  std::vector<std::string> named;
  // Named form: each option and its value as two words (--prefix P), not
  // one (--prefix=P).
  bool spaced = false;
  // Positional form: words after the 22 arguments.
  std::vector<std::string> extra;
};

// One collector start-up for every test: the configuration, the command
// line (positional, or named when opts.named is given), the process with its
// output read as it comes, and the wait for the ready line. The destructor
// kills it if still running.
class Collector {
 public:
  Collector(const TempDir& dir, CollectorOptions opts);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts the program and waits (up to 30 s) for the ready line. False if
  // it exited or never got ready (see out()/err(), wait_exit()).
  bool start();
  // The command line start() runs, without the program.
  std::vector<std::string> args() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string final_prefix() const;  // -d value
  std::string working_log() const;   // -w value
  // Closes the reading end of the collector's standard output: each later
  // write to it fails.
  void close_output();

  // Sends one datagram to the collector from the given loopback source.
  void send(const std::vector<uint8_t>& datagram, const std::string& from = "127.0.0.1") const;
  // Waits until the collector has taken all sent datagrams off its socket
  // (its receive queue is empty); true when drained within timeout_s.
  bool wait_drained(int timeout_s = 30) const;

  // SIGTERM, then wait (up to 60 s) for exit; returns the exit status.
  int stop();
  // Waits (up to timeout_s) for an exit without signalling; returns the exit
  // status, 256 when killed by a signal, -1 when still running.
  int wait_exit(int timeout_s);
  // Sends a signal to the collector.
  void signal(int sig) const;
  // Waits until at least n final logs exist (up to timeout_s).
  bool wait_for_final_logs(size_t n, int timeout_s = 60) const;
  // Waits until standard output contains text (up to timeout_s).
  bool wait_for_output(const std::string& text, int timeout_s = 30);

  // Final logs (prefix_XXXXXXXX and any suffixed names), sorted by name.
  std::vector<std::string> final_logs() const;
  const std::string& out();  // standard output so far
  const std::string& err();  // standard error so far

 private:
  void pump();
  const TempDir& dir_;
  CollectorOptions opts_;
  int port_ = 0;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// Runs of dump lines encoded as the dump cycle writes them, each run freshly
// seeded with the client identifier.
std::string encode_runs(const std::vector<std::vector<std::string>>& runs, const ClientId& client);

// Decoded lines of a dump file (all runs); fails the calling test on error.
std::vector<std::string> dump_lines(const std::string& path);

// NetFlow v5 datagram builder for tests.
struct V5Record {
  uint32_t src = 0, dst = 0, nexthop = 0;
  uint16_t in_if = 0, out_if = 0;
  uint32_t packets = 0, bytes = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 0, tos = 0;
  uint16_t src_as = 0, dst_as = 0;
};
// A record's fields but its source: UDP 1000 to 192.168.0.1:53, one packet
// of 100 bytes.
inline constexpr V5Record kDnsQuery{.dst = 0xC0A80001u, .packets = 1, .bytes = 100, .sport = 1000, .dport = 53,
                                    .proto = 17};
// n records like `like` from sources base, base + 1, ...: each a
// transaction of its own.
std::vector<V5Record> distinct_records(int n, uint32_t base, const V5Record& like = kDnsQuery);
// n TCP conversations 10.1.2.1 + i (from first_src) port 1024 to
// 192.168.1.1 + i port 80, of 2 packets and `bytes` bytes each.
std::vector<V5Record> conversations(int n, uint32_t bytes, uint32_t first_src = 0x0A010201);
// A datagram the program decodes: v5 for qx_nf, else v9 (make_v9).
std::vector<uint8_t> datagram_for(const std::string& program, const std::vector<V5Record>& recs, uint32_t sequence,
                                  uint32_t source_id = 0);
std::vector<uint8_t> make_v5(const std::vector<V5Record>& recs, uint32_t sequence = 0);
// NetFlow v9 datagram for tests: template 256 carrying every field of
// V5Record, then one data flowset with the records (padded to 4 bytes).
std::vector<uint8_t> make_v9(const std::vector<V5Record>& recs, uint32_t sequence = 1,
                             uint32_t source_id = 0);

}  // namespace e2e
