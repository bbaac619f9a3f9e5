// Runs an operator's command per event (an alert, a published dump file)
// without ever holding up the thread that has the event: runs are queued,
// started by a thread of their own with posix_spawn, a few at a time, each
// in its own process group and killed with it after a time limit. A run
// that finds the queue full is dropped and counted; a failing run is
// reported on standard error once per interval and counted.
//
// The command is the operator's words, split once at start-up; event data
// reaches it only through environment variables, never through a shell
// line. Only the runner's own children are waited for (waitpid on their
// pids): no SIGCHLD handler, so the collector's signal handling is left as
// it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Splits a command into words: blanks separate; '...' keeps everything
// literally, "..." keeps everything but \" and \\, a backslash outside
// quotes keeps the next character. No variable, glob or command expansion.
// False with *err on an unclosed quote or an empty command.
bool split_command(const std::string& text, std::vector<std::string>* words, std::string* err);

// Whether the command's program can be run: a path that is an executable
// file, or a name found as one in PATH. False with *err otherwise.
bool command_runnable(const std::string& program, std::string* err);

using HookEnv = std::vector<std::pair<std::string, std::string>>;

class HookRunner {
 public:
  struct Options {
    std::vector<std::string> argv;  // the command's words
    std::string what;               // "alert command", "dump command": for messages
    std::string program;            // the collector, for messages
    int timeout_s = 10;             // a run is killed after this long
    size_t max_running = 2;
    size_t max_queued = 4;
  };
  struct Counts {
    uint64_t runs = 0;     // started
    uint64_t failed = 0;   // could not start, ended with a status other than 0, or killed
    uint64_t dropped = 0;  // never started: the queue was full, or the collector ended
  };

  explicit HookRunner(Options o);
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  void start();
  // Queues a run with these variables added to the collector's environment.
  // Never waits for a run; false when it was dropped.
  bool submit(HookEnv env);
  // Cumulative counts since start.
  Counts counts() const;
  // A new interval: the next failure is reported again.
  void new_interval();
  // Stops taking runs; queued runs still start and every run gets the rest
  // of one time limit, counted from now, before it is killed. Returns once
  // every child is reaped.
  void stop();

 private:
  struct Child {
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
    bool terminated = false;  // SIGTERM sent to its group
    std::chrono::steady_clock::time_point kill_at;
  };
  void loop();
  void spawn(const HookEnv& env);
  // Reaps ended children; ends those past their time limit or cut_off.
  void reap(std::chrono::steady_clock::time_point cut_off);
  void failed(const std::string& why);

  Options o_;
  std::vector<std::string> base_env_;  // the collector's environment at start
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HookEnv> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  Counts counts_;
  bool reported_ = false;
  // the runner thread's own
  std::vector<Child> running_;
  std::thread thread_;
};

// The stats file's families for the commands in use (hook="alert",
// hook="dump"; null: that command is not configured).
std::string hook_metrics_text(const std::string& labels, const HookRunner::Counts* alert,
                              const HookRunner::Counts* dump);
