// The loader's signals as data, in the collectors' manner: SIGTERM, SIGINT
// and SIGHUP stay blocked and arrive through a signalfd, so every wait
// (between retries, between scans) is one poll that ends at once when told
// to stop. No handler runs. SIGHUP is taken and ignored, so a closed
// terminal does not end a loader.
#pragma once

namespace load {

class StopSignals {
 public:
  // Blocks the signals in the calling thread (before any other starts, so
  // every thread inherits the block) and opens the descriptor.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }
  // Reads what came; true once SIGTERM or SIGINT has.
  bool stopped();
  // Sleeps up to ms; false when a stop signal came.
  bool wait(int ms);
  // Waits up to ms for other_fd to be readable (other_fd < 0: none).
  // Returns -1 when a stop signal came, 1 when other_fd is readable, else 0.
  int wait_for(int other_fd, int ms);

 private:
  int fd_ = -1;
  bool stop_ = false;
};

}  // namespace load
