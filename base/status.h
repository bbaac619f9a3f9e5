// The outcome of a step that can fail, for its caller to report or pass on:
// true when it failed, as qx::FileIoError is for file writes. A program
// that stops on a failure prints the message (when there is one; "" means
// the step printed its own) and ends with the exit status it carries.
#pragma once

#include <string>
#include <utility>

namespace qx {

struct [[nodiscard]] Status {
  bool failed = false;
  int exit_status = 0;  // what a program ending on this failure returns
  std::string message;  // what went wrong, for the operator

  static Status ok() { return Status{}; }
  static Status error(std::string message, int exit_status = -1) {
    return Status{true, exit_status, std::move(message)};
  }
  explicit operator bool() const { return failed; }
};

}  // namespace qx
