/*
 * Runs the programs under test with their standard output and error on non-blocking pipes, builds
 * NetFlow v5 and v9 datagrams, sends them from chosen source addresses and reads dump files back.
 * Collector ties these together: start picks a free port, writes a configuration when none is
 * given, spawns the program and waits for its ready line; send and wait_drained feed datagrams and
 * wait until the kernel queue is empty; stop or wait_exit reap the process and collect what it
 * printed last. Output is read only by pump, which out(), err() and the waiting loops call, so a
 * test that sends much without waiting must call out() now and then or the collector can block on
 * a full pipe. TempDir owns a fresh directory that its destructor deletes with everything in it.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "format/dump_reader.h"
#include "format/line_codec.h"
#include "tests/support/bytes.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Removes the tree depth first. lstat keeps a symlink to a directory from being followed: it is
// unlinked like a file. Each subdirectory gets mode 0700 first, so one a test made unreadable can
// still be listed and emptied. Failures are ignored, and a final rmdir that fails leaves the
// directory in place.
void remove_tree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d != nullptr) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = path + "/" + name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        chmod(p.c_str(), 0700);
        remove_tree(p);
      } else {
        unlink(p.c_str());
      }
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

// Keeps the descriptor's other flags and adds O_NONBLOCK, so reads on an empty pipe return EAGAIN
// instead of blocking.
void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available from fd into out; false at end of file.
bool drain_fd(int fd, std::string* out) {
  char buf[4096];
  // Reads until read stops giving bytes. It returns true when the pipe is only empty for now
  // (EAGAIN) or the read was interrupted, so the caller keeps it open. It returns false at end of
  // file (all writers closed) or on any other error, and callers then stop reading that
  // descriptor.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

std::vector<char*> make_argv(const std::string& path, const std::vector<std::string>& args,
                             std::vector<std::string>* storage) {
  // argv points into the strings held by storage, so storage must outlive every use of argv.
  // argv[0] is the path itself, and the trailing null is what execv and posix_spawn expect.
  storage->clear();
  storage->push_back(path);
  storage->insert(storage->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : *storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// Forks and execs; child's stdout/stderr go to the returned pipes.
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int* out_fd, int* err_fd) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> storage;
  std::vector<char*> argv = make_argv(path, args, &storage);
  pid_t pid = fork();
  // In the child, standard input comes from /dev/null so the program never waits on input. The env
  // entries are set on top of the inherited environment, replacing variables of the same name,
  // before exec. Exit status 127 means exec failed.
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends; otherwise its reads would never see end of
  // file after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  set_nonblock(out_pipe[0]);
  set_nonblock(err_pipe[0]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// Gives the exit code for a normal exit and -1 for death by a signal; callers turn that -1 into
// 256 or keep it.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(QX_BIN_DIR) + "/" + name; }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty. mkdtemp replaces the XXXXXX in place, so it needs
  // a writable, nul-terminated copy of the template.
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx_e2e_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  // Truncates any earlier content. Write errors are not reported; the path is returned either way.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

std::string write_config(const TempDir& dir, const ConfigSpec& cfg) {
  std::ostringstream conf;
  conf << "# written by the end-to-end harness\n<common rules>\n";
  for (const auto& kv : cfg.common) {
    std::string value = kv.second;
    // A relative baselineData or histBSfile value is placed in the temp dir; if baselineData is
    // absent, a default in the temp dir is added below.
    if ((kv.first == "baselineData" || kv.first == "histBSfile") && !value.empty() &&
        value[0] != '/') {
      value = dir.file(value);
    }
    conf << kv.first << " " << value << "\n";
  }
  if (cfg.common.find("baselineData") == cfg.common.end()) {
    conf << "baselineData " << dir.file("baseline.dat") << "\n";
  }
  conf << "</common rules>\n";
  // Each rule set gets its own numbered files: the second (i = 1) writes network2.conf,
  // ports2.conf and keyopts2.conf and is enclosed by "<rule 2>" ... "</rule 2>".
  for (size_t i = 0; i < cfg.rule_sets.size(); ++i) {
    const RuleSet& rs = cfg.rule_sets[i];
    std::string n = std::to_string(i + 1);
    std::string net = dir.write("network" + n + ".conf", rs.network);
    std::string ports = dir.write("ports" + n + ".conf", rs.ports);
    std::string kopt = dir.write("keyopts" + n + ".conf", rs.keyopts);
    conf << "<rule " << n << ">\n"
         << "netwconf " << net << "\nportconf " << ports << "\nkoptconf " << kopt << "\n"
         << "</rule " << n << ">\n";
  }
  return dir.write("baseline.conf", conf.str());
}

int free_udp_port() {
  // Binding port 0 on loopback lets the kernel choose a free port. The socket is closed again and
  // the collector binds that number later.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, int timeout_s) {
  RunResult r;
  int out_fd = -1;
  int err_fd = -1;
  pid_t pid = spawn(path, args, env, &out_fd, &err_fd);
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  bool out_open = true;
  bool err_open = true;
  int st = 0;
  bool exited = false;
  // Runs until the child has exited and both pipes have reached end of file. Reading while waiting
  // keeps a child that prints more than a pipe holds from blocking. At the deadline the child is
  // killed and the status becomes -1. Five seconds later the loop ends even if a pipe is still
  // open.
  while (!exited || out_open || err_open) {
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    poll(p, 2, 50);
    if (out_open) out_open = drain_fd(out_fd, &r.out);
    if (err_open) err_open = drain_fd(err_fd, &r.err);
    if (!exited && waitpid(pid, &st, WNOHANG) == pid) exited = true;
    if (!exited && Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      exited = true;
      st = -1;
    }
    if (exited && Clock::now() > deadline + std::chrono::seconds(5)) break;
  }
  close(out_fd);
  close(err_fd);
  r.status = st == -1 ? -1 : decode_status(st);
  return r;
}

Collector::Collector(const TempDir& dir, CollectorOptions opts) : dir_(dir), opts_(std::move(opts)) {}

Collector::~Collector() {
  // status_ -1 means started but not yet reaped; only such a process is killed here.
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::string Collector::final_prefix() const {
  // The default prefix gives files named pkt_..., which is what final_logs looks for.
  return opts_.prefix.empty() ? dir_.file("pkt") : opts_.prefix;
}
std::string Collector::working_log() const {
  return opts_.working.empty() ? dir_.file("working.log") : opts_.working;
}

void Collector::close_output() {
  pump();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void Collector::pump() {
  if (out_fd_ >= 0) drain_fd(out_fd_, &out_);
  if (err_fd_ >= 0) drain_fd(err_fd_, &err_);
}

std::vector<std::string> Collector::args() const {
  // Two command-line forms. With named empty, short flags are used and extra is appended.
  // Otherwise --key=value options are used, or "--key" "value" pairs when spaced is set (for
  // example "--interval=60" becomes "--interval", "60"), and named is appended. The listen option
  // carries address and port, as in "[::1]:40000".
  std::vector<std::string> args = {"-i",   opts_.address,
                                   "-p",   std::to_string(port_),
                                   "-v",   "5",
                                   "-d",   final_prefix(),
                                   "-w",   working_log(),
                                   "-hs",  std::to_string(opts_.hashsize),
                                   "-md",  std::to_string(opts_.maxduration),
                                   "-ad",  std::to_string(opts_.interval),
                                   "-uid", std::to_string(getuid()),
                                   "-gid", std::to_string(getgid()),
                                   "-basec", opts_.conf};
  if (!opts_.named.empty()) {
    args = {"--listen=" + opts_.address + ":" + std::to_string(port_),
            "--prefix=" + final_prefix(),
            "--working-log=" + working_log(),
            "--hash-size=" + std::to_string(opts_.hashsize),
            "--max-duration=" + std::to_string(opts_.maxduration),
            "--interval=" + std::to_string(opts_.interval),
            "--config=" + opts_.conf};
    if (opts_.spaced) {
      std::vector<std::string> split;
      for (const std::string& a : args) {
        split.push_back(a.substr(0, a.find('=')));
        split.push_back(a.substr(a.find('=') + 1));
      }
      args = split;
    }
    args.insert(args.end(), opts_.named.begin(), opts_.named.end());
  } else {
    args.insert(args.end(), opts_.extra.begin(), opts_.extra.end());
  }
  return args;
}

bool Collector::start() {
  // status_ is set to -1 only after the spawn: it marks a running child. start fails if the ready
  // line does not appear within 30 s, or if the program exits without printing it.
  port_ = free_udp_port();
  if (opts_.conf.empty()) opts_.conf = write_config(dir_);
  pid_ = spawn(program_path(opts_.program), args(), opts_.env, &out_fd_, &err_fd_);
  status_ = -1;
  return wait_for_output("quorix_nf is ready to receive Netflow packets", 30);
}

bool Collector::wait_for_output(const std::string& text, int timeout_s) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  // The text is looked for before the exit status is checked, so text printed just before the
  // program exits still counts. After reaping, one more pump picks up what was left in the pipes.
  // A death by signal is recorded as 256, so status_ is never -1 once the child is reaped. With a
  // timeout of 0 the loop makes one pass and returns.
  for (;;) {
    pump();
    if (out_.find(text) != std::string::npos) return true;
    if (status_ != -1) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode_status(st);
      if (status_ == -1) status_ = 256;  // killed by a signal
      pump();
      return out_.find(text) != std::string::npos;
    }
    if (Clock::now() > deadline) return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    poll(&p, 1, 50);
  }
}

void Collector::send(const std::vector<uint8_t>& datagram, const std::string& from) const {
  // An IPv6 source sends to the IPv6 listening address ("[::]": ::1); an
  // IPv4 one to the IPv4 address ("0.0.0.0" and "[::]": 127.0.0.1).
  const bool six = from.find(':') != std::string::npos;
  std::string to = opts_.address;
  if (to.size() >= 2 && to.front() == '[') to = to.substr(1, to.size() - 2);
  if (six && to == "::") to = "::1";
  if (!six && (to == "0.0.0.0" || to == "::")) to = "127.0.0.1";
  if (six) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 src {};
    src.sin6_family = AF_INET6;
    inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
    bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof(src));
    struct sockaddr_in6 dst {};
    dst.sin6_family = AF_INET6;
    inet_pton(AF_INET6, to.c_str(), &dst.sin6_addr);
    dst.sin6_port = htons(static_cast<uint16_t>(port_));
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&dst),
           sizeof(dst));
    close(fd);
    return;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in src {};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  src.sin_port = 0;
  bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof(src));
  struct sockaddr_in dst {};
  dst.sin_family = AF_INET;
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port_));
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&dst),
         sizeof(dst));
  close(fd);
}

bool Collector::wait_drained(int timeout_s) const {
  // The collector's socket queue is visible in /proc/net/udp (IPv6 sockets:
  // udp6) as rx_queue of its local port.
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  char port_hex[8];
  // The port becomes four uppercase hex digits after a colon, as in /proc: port 2055 gives
  // ":0807", matched at the end of the local address column. The queues column is "tx:rx" in hex,
  // and a non-zero rx marks the queue busy. Both tables are read because a socket on "[::]" is
  // listed in udp6. Any socket on that local port counts.
  snprintf(port_hex, sizeof(port_hex), ":%04X", port_);
  for (;;) {
    bool busy = false;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues;
        ls >> sl >> local >> remote >> st >> queues;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, port_hex) == 0) {
          size_t colon = queues.find(':');
          if (colon != std::string::npos &&
              strtoul(queues.c_str() + colon + 1, nullptr, 16) != 0) {
            busy = true;
          }
        }
      }
    }
    if (!busy) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Collector::signal(int sig) const {
  // Only a process that is still running and not yet reaped is signalled.
  if (pid_ > 0 && status_ == -1) kill(pid_, sig);
}

int Collector::stop() {
  // Gives -1 if never started and the cached status if already reaped. After SIGTERM it waits up
  // to 60 s, pumping all the while so the collector's last output cannot block on a full pipe,
  // then kills the process and records 256.
  if (pid_ <= 0) return -1;
  if (status_ != -1) return status_;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    pump();
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode_status(st);
      if (status_ == -1) status_ = 256;
      break;
    }
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = 256;
      break;
    }
    struct pollfd p = {out_fd_, POLLIN, 0};
    poll(&p, 1, 50);
  }
  // collect what the pipes still hold
  for (int i = 0; i < 100; ++i) {
    size_t before = out_.size() + err_.size();
    pump();
    if (out_.size() + err_.size() == before) break;
  }
  return status_;
}

int Collector::wait_exit(int timeout_s) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (status_ == -1 && pid_ > 0) {
    // The text is never expected in the output; the call is made for its side effect of reaping an
    // exited child without waiting. The result is -1 if the process is still running at the
    // deadline.
    wait_for_output("\n\x01", 0);  // reaps the process when it has exited
    if (status_ != -1 || Clock::now() > deadline) break;
    struct pollfd p = {out_fd_, POLLIN, 0};
    poll(&p, 1, 50);
  }
  return status_;
}

bool Collector::wait_for_final_logs(size_t n, int timeout_s) const {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // Polls the directory every 20 ms until at least n dump files exist.
    if (final_logs().size() >= n) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Collector::final_logs() const {
  std::vector<std::string> out;
  DIR* d = opendir(dir_.path().c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Takes every name starting with "pkt_" in the temp dir, whatever prefix the options give;
    // sorting by name gives a stable order.
    if (name.rfind("pkt_", 0) == 0) out.push_back(dir_.file(name));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

const std::string& Collector::out() {
  pump();
  return out_;
}

const std::string& Collector::err() {
  pump();
  return err_;
}

std::string encode_runs(const std::vector<std::vector<std::string>>& runs, const ClientId& client) {
  std::string bytes;
  for (const auto& run : runs) {
    // Each run starts from newly seeded state, so runs are encoded independently and concatenated,
    // while the lines within one run share the state. Each line is copied before encoding because
    // the encoder scrambles its input; the output buffer allows five bytes more than the input.
    scram_state st;
    scram_seed(&st, client, -1);
    for (std::string s : run) {  // the encoder scrambles its input in place
      std::vector<unsigned char> out(s.size() + 5);
      size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
      bytes.append(reinterpret_cast<char*>(out.data()), n);
    }
  }
  return bytes;
}

std::vector<std::string> dump_lines(const std::string& path) {
  // A read failure becomes a non-fatal test failure, and whatever lines were read (possibly none)
  // are returned.
  DumpReadResult r = read_dump_file(path, ClientId{});
  EXPECT_TRUE(r.ok) << r.error;
  return r.lines;
}

std::vector<uint8_t> make_v5(const std::vector<V5Record>& recs, uint32_t sequence) {
  // A 24-byte header and 48 bytes per record, so two records give 120 bytes. Bytes not set stay
  // zero: the header's times, the records' time fields at b+24 to b+31, and their TCP flags. Count
  // goes at offset 2 and sequence at 16.
  std::vector<uint8_t> d(24 + 48 * recs.size(), 0);
  put16(d, 0, 5);
  put16(d, 2, static_cast<uint32_t>(recs.size()));
  put32(d, 16, sequence);
  for (size_t i = 0; i < recs.size(); ++i) {
    const V5Record& r = recs[i];
    size_t b = 24 + 48 * i;
    put32(d, b + 0, r.src);
    put32(d, b + 4, r.dst);
    put32(d, b + 8, r.nexthop);
    put16(d, b + 12, r.in_if);
    put16(d, b + 14, r.out_if);
    put32(d, b + 16, r.packets);
    put32(d, b + 20, r.bytes);
    put16(d, b + 32, r.sport);
    put16(d, b + 34, r.dport);
    d[b + 38] = r.proto;
    d[b + 39] = r.tos;
    put16(d, b + 40, r.src_as);
    put16(d, b + 42, r.dst_as);
  }
  return d;
}

std::vector<uint8_t> make_v9(const std::vector<V5Record>& recs, uint32_t sequence,
                             uint32_t source_id) {
  // (type, length): the ten fields the collector needs, next hop, AS numbers
  static const uint16_t kLayout[][2] = {{8, 4},  {12, 4}, {7, 2},  {11, 2}, {4, 1},
                                        {5, 1},  {1, 4},  {2, 4},  {10, 2}, {14, 2},
                                        {15, 4}, {16, 2}, {17, 2}};
  // Each record is 34 bytes, the sum of the thirteen field lengths (4+4+2+2+1+1+4+4+2+2+4+2+2).
  // The template flowset takes 8 + 4*13 = 60 bytes. The data flowset is rounded up to a multiple
  // of 4: one record gives 4 + 34 = 38, padded to 40.
  constexpr size_t kFields = sizeof kLayout / sizeof kLayout[0];
  constexpr size_t kRecLen = 34;
  const size_t tmplLen = 8 + 4 * kFields;
  const size_t dataLen = (4 + kRecLen * recs.size() + 3) / 4 * 4;
  std::vector<uint8_t> d(20 + tmplLen + dataLen, 0);
  put16(d, 0, 9);
  // The header count is the template record plus one per data record. The export time at offset 8
  // is fixed, and uptime at offset 4 stays zero.
  put16(d, 2, static_cast<uint32_t>(1 + recs.size()));
  put32(d, 8, 1270000000);
  put32(d, 12, sequence);
  put32(d, 16, source_id);
  size_t o = 20;
  // Flowset id 0 marks the template flowset that defines template 256; the data flowset below
  // carries id 256 so it is decoded by that template.
  put16(d, o, 0);
  put16(d, o + 2, static_cast<uint32_t>(tmplLen));
  put16(d, o + 4, 256);
  put16(d, o + 6, kFields);
  for (size_t i = 0; i < kFields; ++i) {
    put16(d, o + 8 + 4 * i, kLayout[i][0]);
    put16(d, o + 10 + 4 * i, kLayout[i][1]);
  }
  o += tmplLen;
  put16(d, o, 256);
  put16(d, o + 2, static_cast<uint32_t>(dataLen));
  o += 4;
  for (const V5Record& r : recs) {
    put32(d, o, r.src);
    put32(d, o + 4, r.dst);
    put16(d, o + 8, r.sport);
    put16(d, o + 10, r.dport);
    d[o + 12] = r.proto;
    d[o + 13] = r.tos;
    put32(d, o + 14, r.bytes);
    put32(d, o + 18, r.packets);
    put16(d, o + 22, r.in_if);
    put16(d, o + 24, r.out_if);
    put32(d, o + 26, r.nexthop);
    put16(d, o + 30, r.src_as);
    put16(d, o + 32, r.dst_as);
    o += kRecLen;
  }
  return d;
}

}  // namespace e2e

namespace e2e {

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string find_program(const std::string& name) {
  std::vector<std::string> dirs;
  // Searches PATH first, then the usual sbin and bin directories. Gives the first executable
  // found, or an empty string, which the tests take as not installed.
  if (const char* path = getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin", "/usr/local/bin", "/bin"});
  for (const std::string& d : dirs)
    if (access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

std::vector<Fields> counter_lines(const std::string& out, const std::string& kind) {
  std::vector<Fields> lines;
  std::istringstream in(out);
  std::string line;
  // Takes each line containing kind. "time" is the line's first space-separated word; after kind,
  // each key=value token becomes a field. Tokens without '=' are skipped, and a later duplicate
  // key overwrites the earlier one.
  while (std::getline(in, line)) {
    size_t p = line.find(kind);
    if (p == std::string::npos) continue;
    Fields f;
    f["time"] = line.substr(0, line.find(' '));
    std::istringstream rest(line.substr(p + kind.size()));
    std::string kv;
    while (rest >> kv) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    lines.push_back(f);
  }
  return lines;
}

uint64_t num(const Fields& f, const std::string& key) {
  // A missing key records a non-fatal failure and yields 0; a value that is not a number makes
  // stoull throw.
  auto it = f.find(key);
  EXPECT_NE(it, f.end()) << key;
  return it == f.end() ? 0 : std::stoull(it->second);
}

std::string header_of(const std::string& log) {
  for (const std::string& line : dump_lines(log)) {
    // The first line starting with "CR", or an empty string when the dump has none.
    if (line.rfind("CR", 0) == 0) return line;
  }
  return "";
}

std::vector<std::string> transaction_lines(const std::vector<std::string>& logs) {
  std::vector<std::string> out;
  for (const std::string& f : logs) {
    for (const std::string& line : dump_lines(f)) {
      if (line.rfind("TI", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

RunResult export_capture(const std::string& softflowd, const std::string& pcap, const std::string& to_host_port,
                         int version, const std::vector<std::string>& extra) {
  // softflowd reads the pcap and exports to host:port in the given version. It runs under the 60 s
  // limit of run_program.
  std::vector<std::string> args = {"-r", pcap, "-n", to_host_port, "-v", std::to_string(version)};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(softflowd, args, {}, 60);
}

std::vector<V5Record> distinct_records(int n, uint32_t base, const V5Record& like) {
  // Every record is a copy of like; only the source address advances, one per record.
  std::vector<V5Record> recs(static_cast<size_t>(n), like);
  for (int i = 0; i < n; ++i) recs[i].src = base + static_cast<uint32_t>(i);
  return recs;
}

std::vector<V5Record> conversations(int n, uint32_t bytes, uint32_t first_src) {
  std::vector<V5Record> recs;
  for (int i = 0; i < n; ++i) {
    V5Record r;
    // Source and destination both advance with i, so each record is a distinct conversation.
    r.src = first_src + i;
    r.dst = 0xC0A80101 + i;
    r.sport = 1024;
    r.dport = 80;
    r.proto = 6;
    r.packets = 2;
    r.bytes = bytes;
    recs.push_back(r);
  }
  return recs;
}

std::vector<uint8_t> datagram_for(const std::string& program, const std::vector<V5Record>& recs, uint32_t sequence,
                                  uint32_t source_id) {
  // qx_nf gets v5; any other program gets v9, where source_id applies.
  return program == "qx_nf" ? make_v5(recs, sequence) : make_v9(recs, sequence, source_id);
}

LoopbackReceiver::LoopbackReceiver() {
  // Binds an ephemeral loopback port and stores its number in port_, so a program under test can
  // be pointed at it.
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackReceiver::~LoopbackReceiver() { close(fd_); }

bool LoopbackReceiver::receive(std::vector<uint8_t>* datagram, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // False on timeout, on a poll error or when recv gives nothing; the 65536-byte buffer holds any
  // UDP datagram.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  uint8_t buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  datagram->assign(buf, buf + n);
  return true;
}

bool run_pmacctd(const std::string& pmacctd, const std::string& conf, const std::string& log,
                 const std::function<bool(int)>& pump) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // pmacctd's standard output goes to the log file, and its standard error is duplicated onto that
  // same file.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> storage;
  std::vector<char*> argv = make_argv(pmacctd, {"-f", conf}, &storage);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, pmacctd.c_str(), &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!started) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Reads the log until pmacctd reports the end of the capture, or 60 s have passed, calling pump
  // between reads. It then sends SIGINT and waits up to 60 s more before SIGKILL. Finally pump is
  // called until it returns false. The result is true whenever the spawn succeeded, whatever
  // pmacctd's exit status.
  while (read_file(log).find("finished reading PCAP capture file") == std::string::npos && Clock::now() < deadline)
    pump(200);
  kill(pid, SIGINT);
  int st = 0;
  const auto exit_by = Clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > exit_by) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    pump(100);
  }
  while (pump(1000)) {
  }
  return true;
}

}  // namespace e2e
