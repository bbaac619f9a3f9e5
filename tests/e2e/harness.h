// End-to-end harness: runs the real collector programs on loopback with a
// temporary configuration, sends datagrams, stops them with SIGTERM and
// reads the dump files back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
std::vector<uint8_t> make_v5(const std::vector<V5Record>& recs, uint32_t sequence = 0);
// NetFlow v9 datagram for tests: template 256 carrying every field of
// V5Record, then one data flowset with the records (padded to 4 bytes).
std::vector<uint8_t> make_v9(const std::vector<V5Record>& recs, uint32_t sequence = 1,
                             uint32_t source_id = 0);

}  // namespace e2e
