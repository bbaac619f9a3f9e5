// ClickHouse (and ZooKeeper) for the loader's end-to-end tests: the Debian
// programs started without systemd, on 127.0.0.1 with free ports and private
// data directories, stopped by PID; one server shared by a suite's tests.
// Also a background process runner for qx_load and a writer of dump files
// for tests that need many of them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/clickhouse.h"
#include "tests/e2e/harness.h"

namespace chtest {

using Clock = std::chrono::steady_clock;
using e2e::find_program;
using e2e::read_file;

inline int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A program in the background, its standard output and error in a file.
class Process {
 public:
  Process() = default;
  ~Process() { kill_now(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& log,
             const std::map<std::string, std::string>& env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    status_ = -1;
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 256;
      pid_ = -1;
      return false;
    }
    return true;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits up to timeout_s for an exit; the exit status, 256 when killed by
  // a signal, -1 when still running.
  int wait_exit(int timeout_s) {
    auto end = Clock::now() + std::chrono::seconds(timeout_s);
    while (running()) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = 256;
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls cond every 20 ms until it holds or timeout_s passes.
template <class Fn>
bool wait_until(Fn cond, int timeout_s) {
  auto end = Clock::now() + std::chrono::seconds(timeout_s);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Tests fail when the server is missing: CI installs it (scripts/packages.sh).
inline std::string clickhouse_server_program() { return find_program("clickhouse-server"); }

struct ServerSetup {
  std::string remote_servers;  // XML inside <remote_servers>, may be empty
  std::string zookeeper;       // XML inside <zookeeper>, may be empty
  std::string macros;          // XML inside <macros>, may be empty
  // Both set: an HTTPS port as well, with this certificate and key (PEM).
  std::string cert_file, key_file;
};

class Server {
 public:
  // dir: a private directory for data, configuration and logs.
  explicit Server(std::string dir) : dir_(std::move(dir)) {
    http_ = free_tcp_port();
    tcp_ = free_tcp_port();
    interserver_ = free_tcp_port();
    https_ = free_tcp_port();
  }
  ~Server() { stop(); }

  int http_port() const { return http_; }
  int tcp_port() const { return tcp_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_) + "/"; }
  // Served when started with a certificate.
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(https_) + "/"; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return proc_.pid(); }

  bool start(const ServerSetup& setup = {}) {
    std::string program = clickhouse_server_program();
    if (program.empty()) return false;
    mkdir(dir_.c_str(), 0755);
    write_file(dir_ + "/users.xml", R"(<yandex>
 <profiles><default></default></profiles>
 <users>
  <default><password></password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default>
  <loader><password>Loader-Secret-42</password><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></loader>
 </users>
 <quotas><default></default></quotas>
</yandex>
)");
    std::string d = dir_;
    std::string cfg = "<yandex>\n <logger><level>warning</level><log>" + d + "/server.log</log><errorlog>" + d +
                      "/err.log</errorlog></logger>\n"
                      " <listen_host>127.0.0.1</listen_host>\n"
                      " <http_port>" + std::to_string(http_) + "</http_port>\n"
                      " <tcp_port>" + std::to_string(tcp_) + "</tcp_port>\n"
                      " <interserver_http_port>" + std::to_string(interserver_) + "</interserver_http_port>\n"
                      " <interserver_http_host>127.0.0.1</interserver_http_host>\n"
                      " <path>" + d + "/data/</path><tmp_path>" + d + "/tmp/</tmp_path>\n"
                      " <user_files_path>" + d + "/uf/</user_files_path><format_schema_path>" + d +
                      "/fs/</format_schema_path>\n"
                      " <users_config>" + d + "/users.xml</users_config>\n"
                      " <default_profile>default</default_profile><default_database>default</default_database>\n"
                      " <timezone>UTC</timezone>\n"
                      " <mark_cache_size>268435456</mark_cache_size>\n"
                      " <uncompressed_cache_size>0</uncompressed_cache_size>\n"
                      " <max_concurrent_queries>50</max_concurrent_queries>\n";
    if (!setup.remote_servers.empty()) cfg += " <remote_servers>" + setup.remote_servers + "</remote_servers>\n";
    if (!setup.zookeeper.empty()) cfg += " <zookeeper>" + setup.zookeeper + "</zookeeper>\n";
    if (!setup.macros.empty()) cfg += " <macros>" + setup.macros + "</macros>\n";
    if (!setup.cert_file.empty())
      cfg += " <https_port>" + std::to_string(https_) + "</https_port>\n"
             " <openSSL><server><certificateFile>" + setup.cert_file + "</certificateFile><privateKeyFile>" +
             setup.key_file + "</privateKeyFile><verificationMode>none</verificationMode>"
             "<loadDefaultCAFile>false</loadDefaultCAFile><cacheSessions>true</cacheSessions>"
             "<disableProtocols>sslv2,sslv3</disableProtocols><preferServerCiphers>true</preferServerCiphers>"
             "</server></openSSL>\n";
    cfg += "</yandex>\n";
    write_file(dir_ + "/config.xml", cfg);
    if (!proc_.start(program, {"--config-file=" + dir_ + "/config.xml"}, dir_ + "/stdout.log")) return false;
    load::ServerOptions so;
    so.url = url();
    so.connect_timeout_s = 2;
    so.timeout_s = 10;
    load::ClickHouse ch(so);
    return wait_until([&] { return !proc_.running() || ch.query("SELECT 1").ok(); }, 60) && proc_.running();
  }
  // SIGTERM and wait; SIGKILL when it does not end in time.
  void stop() {
    if (!proc_.running()) return;
    proc_.signal(SIGTERM);
    if (proc_.wait_exit(30) == -1) proc_.kill_now();
  }
  void kill_hard() { proc_.kill_now(); }

  // Runs a statement; the answer with a trailing line feed removed. Fails
  // the test when the server refuses.
  std::string query(const std::string& sql) const {
    load::ServerOptions so;
    so.url = url();
    load::ClickHouse ch(so);
    load::Reply r = ch.query(sql);
    EXPECT_TRUE(r.ok()) << sql << "\n" << r.summary();
    std::string s = r.body;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string log() const { return read_file(dir_ + "/err.log"); }

 private:
  std::string dir_;
  int http_, tcp_, interserver_, https_;
  Process proc_;
};

// One server for all the tests of a suite, each test in a database of its
// own: started from the suite's SetUpTestSuite, stopped from its
// TearDownTestSuite, checked by each test's SetUp with
// ASSERT_TRUE(server_.ready()).
class SharedServer {
 public:
  void start() {
    dir_ = std::make_unique<e2e::TempDir>();
    server_ = std::make_unique<Server>(dir_->file("clickhouse"));
    started_ = server_->start();
  }
  void stop() {
    server_.reset();
    dir_.reset();
  }
  ::testing::AssertionResult ready() const {
    if (clickhouse_server_program().empty())
      return ::testing::AssertionFailure()
             << "clickhouse-server not found: install the clickhouse-server package (scripts/packages.sh)";
    if (!started_)
      return ::testing::AssertionFailure() << read_file(server_->dir() + "/stdout.log") << server_->log();
    return ::testing::AssertionSuccess();
  }
  Server* get() const { return server_.get(); }
  Server* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<e2e::TempDir> dir_;
  std::unique_ptr<Server> server_;
  bool started_ = false;
};

// Writes a final log dir/pkt_XXXXXXXX holding the given lines as one run
// (header first), encoded with the client identifier; with v6 the IPv6
// file dir/six_XXXXXXXX.v6.
inline std::string write_dump(const std::string& dir, uint32_t name_time, const std::vector<std::string>& lines,
                              const ClientId& client, bool v6 = false) {
  char name[32];
  snprintf(name, sizeof name, v6 ? "/six_%08X.v6" : "/pkt_%08X", name_time);
  std::string path = dir + name;
  write_file(path + ".tmp", e2e::encode_runs({lines}, client));
  rename((path + ".tmp").c_str(), path.c_str());
  return path;
}

}  // namespace chtest
