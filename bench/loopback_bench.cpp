// End-to-end throughput on loopback: starts the real qx_nf from this build,
// sends v5 datagrams (30 records each) at a fixed rate for one second, stops
// it with SIGTERM and counts the records that reached the dump files (the
// sum of the FL fields). Reports the offered rate and the share of records
// kept; both programs share this machine's cores, so the figures are a floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/dump_reader.h"
#include "tests/support/bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resolves this benchmark's own executable through /proc/self/exe and strips the last path
// component, so qx_nf is found beside it. readlink does not add a terminator, which is why it
// reads at most sizeof(buf)-1 bytes and writes the '\0' itself. On failure it returns ".".
std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// Builds a NetFlow v5 datagram: a 24-byte header and 30 records of 48 bytes, 1464 bytes in all,
// with every unset field zero. The header holds version 5 at offset 0, count 30 at 2 and the
// sequence at 16.
std::vector<uint8_t> datagram(uint32_t seq) {
  std::vector<uint8_t> b(24 + 30 * 48, 0);
  put_be(b, 0, 5, 2);
  put_be(b, 2, 30, 2);
  put_be(b, 16, seq, 4);
  for (uint32_t r = 0; r < 30; ++r) {
    size_t o = 24 + 48 * r;
    // k steps over 1000 keys across datagrams. For example, seq 40 and r 5 give 1205 % 1000 = 205.
    // The source address and source port follow k, so the collector sees at most 1000 distinct
    // flows.
    uint32_t k = (seq * 30 + r) % 1000;
    put_be(b, o, 0x0A000000u | k, 4);
    put_be(b, o + 4, 0xC0A80001u, 4);
    put_be(b, o + 16, 1, 4);
    put_be(b, o + 20, 100, 4);
    put_be(b, o + 32, 1024 + k, 2);
    put_be(b, o + 34, 443, 2);
    b[o + 38] = 6;
  }
  return b;
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the number back with
// getsockname, then closes the socket so the collector can bind that port.
int free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Writes text with mode "w". An empty text leaves an empty file, which is how the three rule files
// are made.
void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
}

// Runs one collector, offers `rate` datagrams per second for one second and
// returns the number of records found in its dump files.
double run_once(int rate, long* sent_records, double* send_seconds) {
  char tmpl[] = "/tmp/qx_loopback_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  write_file(dir + "/net.conf", "");
  write_file(dir + "/ports.conf", "");
  write_file(dir + "/kopt.conf", "");
  // The baseline config names the three empty rule files and b.dat, all inside this run's
  // directory, so cleanup below finds them.
  write_file(dir + "/baseline.conf",
             "<common rules>\nalertToSecond false\nentryLowerFold 2\nentryUpperFold 2\n"
             "upMoveMin 5\ndownMoveMin 3\nbytesLowerThreshold 2,S\nbytesUpperThreshold 2,S\n"
             "refreshAll 0\nbaselineData " + dir + "/b.dat\nvalidPoints 1\nmaxBuildTimes 1\n"
             "</common rules>\n<rule 1>\nnetwconf " + dir + "/net.conf\nportconf " + dir +
             "/ports.conf\nkoptconf " + dir + "/kopt.conf\n</rule 1>\n");
  int port = free_port();
  std::string bin = self_dir() + "/qx_nf";
  std::vector<std::string> args = {bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-v", "5",
                                   "-d", dir + "/pkt", "-w", dir + "/work", "-hs", "100003",
                                   "-md", "3600", "-ad", "600", "-uid", std::to_string(getuid()),
                                   "-gid", std::to_string(getgid()), "-basec",
                                   dir + "/baseline.conf"};
  // The child's stdout goes into this pipe so the parent can wait for its ready line.
  int out[2];
  if (pipe(out) != 0) return 0;
  pid_t pid = fork();
  // In the child, stdout goes to the pipe and stderr to /dev/null. If execv fails, _exit(127)
  // leaves at once without running the parent process's exit handlers.
  if (pid == 0) {
    dup2(out[1], 1);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once the child exits. This ends the
  // wait loop instead of blocking forever.
  close(out[1]);
  // wait for the ready line
  std::string text;
  char buf[4096];
  // Stops when "ready to receive" appears anywhere in the output so far, or on EOF or a read
  // error.
  while (text.find("ready to receive") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  const auto start = Clock::now();
  long sent = 0;
  // Datagram i is due at start + i/rate seconds. For example, at rate 50000, i = 1000 is due at 20
  // ms. A spin wait holds to that schedule, and the nanosecond product is at most about 2e14 at
  // the highest rate, well within 64 bits.
  for (long i = 0; i < rate; ++i) {
    // pace to the offered rate
    auto due = start + std::chrono::nanoseconds(1000000000LL * i / rate);
    while (Clock::now() < due) {
    }
    // Only datagrams that sendto accepts are counted, and each counts as 30 records.
    std::vector<uint8_t> d = datagram(static_cast<uint32_t>(i));
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) > 0)
      ++sent;
  }
  close(fd);
  *sent_records = sent * 30;
  *send_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // waitpid blocks until the collector has exited, so the dump files are read only after it stops.
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  // Reads whatever output is left until EOF before closing the pipe.
  while (read(out[0], buf, sizeof(buf)) > 0) {
  }
  close(out[0]);

  // Records are counted by summing the number after "|FL" on lines that start with "TI". For
  // example, "...|FL7|SI..." adds 7. The CR header lines are skipped.
  double records = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // rfind with position 0 serves as a prefix test for "pkt_".
    if (name.rfind("pkt_", 0) != 0) continue;
    DumpReadResult r = read_dump_file(dir + "/" + name, ClientId{});
    for (const std::string& line : r.lines) {
      size_t p = line.find("|FL");
      if (line.rfind("TI", 0) == 0 && p != std::string::npos) records += atof(line.c_str() + p + 3);
    }
    unlink((dir + "/" + name).c_str());
  }
  closedir(d);
  // An unlink of a path that is not there just fails, and that result is ignored.
  for (const char* f : {"/net.conf", "/ports.conf", "/kopt.conf", "/baseline.conf", "/b.dat",
                        "/work"})
    unlink((dir + f).c_str());
  rmdir(dir.c_str());
  return records;
}

void BM_LoopbackV5(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  double kept = 0;
  long offered = 0;
  double seconds = 0;
  for (auto _ : state) {
    long sent = 0;
    double s = 0;
    kept += run_once(rate, &sent, &s);
    offered += sent;
    seconds += s;
  }
  // Each datagram carries 30 records, so the offered record rate is 30 times the datagram rate.
  state.counters["offered_records_per_s"] = rate * 30.0;
  // the sender may fall behind the offered rate on a small machine
  state.counters["sent_records_per_s"] = seconds > 0 ? offered / seconds : 0;
  // The share is records found in the dumps divided by records actually sent, not records offered.
  state.counters["kept_share"] = offered > 0 ? kept / static_cast<double>(offered) : 0;
}

// Datagram rates from 10,000 to 200,000 per second, that is 300,000 to 6,000,000 records per
// second. Each rate runs once, timed in seconds.
BENCHMARK(BM_LoopbackV5)->Arg(10000)->Arg(50000)->Arg(100000)->Arg(200000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
