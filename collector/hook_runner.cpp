#include "collector/hook_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/helper_thread.h"
#include "metrics/prometheus_text.h"

extern char** environ;

bool split_command(const std::string& text, std::vector<std::string>* words, std::string* err) {
  words->clear();
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words->push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < text.size()) cur += text[++i];
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != c; ++j) {
        if (c == '"' && text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\')) {
          ++j;
        }
        cur += text[j];
      }
      if (j >= text.size()) {
        *err = std::string("unclosed ") + c;
        return false;
      }
      i = j;
      continue;
    }
    cur += c;
  }
  if (in_word) words->push_back(cur);
  if (words->empty()) {
    *err = "an empty command";
    return false;
  }
  return true;
}

namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool command_runnable(const std::string& program, std::string* err) {
  if (program.find('/') != std::string::npos) {
    if (executable_file(program)) return true;
    *err = program + ": not an executable file";
    return false;
  }
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t b = 0;
  while (b <= dirs.size()) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    std::string d = dirs.substr(b, e - b);
    if (d.empty()) d = ".";
    if (executable_file(d + "/" + program)) return true;
    b = e + 1;
  }
  *err = program + ": not found in PATH";
  return false;
}

HookRunner::HookRunner(Options o) : o_(std::move(o)) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base_env_.emplace_back(*e);
}

HookRunner::~HookRunner() { stop(); }

void HookRunner::start() {
  thread_ = qx::start_helper_thread([this] { loop(); });
}

bool HookRunner::submit(HookEnv env) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || queue_.size() >= o_.max_queued) {
    ++counts_.dropped;
    return false;
  }
  queue_.push_back(std::move(env));
  cv_.notify_one();
  return true;
}

HookRunner::Counts HookRunner::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void HookRunner::new_interval() {
  std::lock_guard<std::mutex> lock(mu_);
  reported_ = false;
}

void HookRunner::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(o_.timeout_s);
    cv_.notify_one();
  }
  thread_.join();
}

void HookRunner::failed(const std::string& why) {
  bool report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.failed;
    report = !reported_;
    reported_ = true;
  }
  if (report) {
    fprintf(stderr, "%s: %s %s: %s (further failures this interval are only counted)\n",
            o_.program.c_str(), o_.what.c_str(), o_.argv[0].c_str(), why.c_str());
  }
}

void HookRunner::loop() {
  qx::become_helper_thread("qx-hooks");
  // While children run, they are looked at this often; an idle runner
  // sleeps until a run is queued.
  constexpr auto kTick = std::chrono::milliseconds(20);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && now >= stop_deadline_ && !queue_.empty()) {
      counts_.dropped += queue_.size();
      queue_.clear();
    }
    while (!queue_.empty() && running_.size() < o_.max_running) {
      HookEnv env = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      spawn(env);
      lock.lock();
    }
    if (stopping_ && queue_.empty() && running_.empty()) break;
    if (running_.empty()) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    cv_.wait_for(lock, kTick);
    const auto cut_off =
        stopping_ ? stop_deadline_ : std::chrono::steady_clock::time_point::max();
    lock.unlock();
    reap(cut_off);
    lock.lock();
  }
}

void HookRunner::spawn(const HookEnv& extra) {
  // The environment: the collector's own, with the event's variables in
  // place of any of the same name.
  std::vector<std::string> env;
  for (const std::string& e : base_env_) {
    bool replaced = false;
    for (const auto& kv : extra) {
      if (e.size() > kv.first.size() && e.compare(0, kv.first.size(), kv.first) == 0 &&
          e[kv.first.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(e);
  }
  for (const auto& kv : extra) env.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o_.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  // Its own process group, so the time limit ends whatever it started; every
  // signal at its default and none blocked (this thread blocks them all and
  // the collector ignores SIGPIPE); standard input empty; none of the
  // collector's descriptors (the socket, open dump files) kept open.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.runs;
  }
  if (rc != 0) {
    failed(std::string("cannot start: ") + strerror(rc));
    return;
  }
  Child c{};
  c.pid = pid;
  c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o_.timeout_s);
  running_.push_back(c);
}

void HookRunner::reap(std::chrono::steady_clock::time_point cut_off) {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < running_.size();) {
    Child& c = running_[i];
    // Looked at without reaping first: while the child is unreaped its pid
    // cannot name another process group.
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      running_.erase(running_.begin() + static_cast<long>(i));  // no longer ours to wait for
      continue;
    }
    if (info.si_pid == c.pid) {
      // Whatever it left running in its group goes with it.
      kill(-c.pid, SIGKILL);
      int status = 0;
      if (waitpid(c.pid, &status, 0) == c.pid) {
        if (c.terminated) {
          failed("killed after the time limit of " + std::to_string(o_.timeout_s) + " s");
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          failed("exited with status " + std::to_string(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
          failed(std::string("ended by signal ") + strsignal(WTERMSIG(status)));
        }
      }
      running_.erase(running_.begin() + static_cast<long>(i));
      continue;
    }
    if (!c.terminated && (now >= c.deadline || now >= cut_off)) {
      kill(-c.pid, SIGTERM);
      c.terminated = true;
      c.kill_at = now + std::chrono::seconds(2);
    } else if (c.terminated && now >= c.kill_at) {
      kill(-c.pid, SIGKILL);
    }
    ++i;
  }
}

std::string hook_metrics_text(const std::string& labels, const HookRunner::Counts* alert,
                              const HookRunner::Counts* dump) {
  if (alert == nullptr && dump == nullptr) return "";
  PromText p(labels);
  auto family = [&](const char* name, const char* help, uint64_t HookRunner::Counts::*field) {
    p.family(name, "counter", help);
    if (alert != nullptr) p.sample(name, ",hook=\"alert\"", std::to_string(alert->*field));
    if (dump != nullptr) p.sample(name, ",hook=\"dump\"", std::to_string(dump->*field));
  };
  family("quorix_hook_runs_total", "Runs of the alert and dump commands started.",
         &HookRunner::Counts::runs);
  family("quorix_hook_failures_total",
         "Runs that could not start, ended with a failure status or were killed.",
         &HookRunner::Counts::failed);
  family("quorix_hooks_dropped_total", "Runs never started: too many were waiting.",
         &HookRunner::Counts::dropped);
  return p.text();
}
