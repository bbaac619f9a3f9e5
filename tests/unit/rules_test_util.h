// Helpers for the configuration reader tests: temporary files and captured
// standard output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rules_test {

// A temporary directory whose files are removed with it.
class TempFiles {
 public:
  TempFiles() {
    char tmpl[] = "/tmp/qx_rules_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = d ? d : "/tmp";
  }
  ~TempFiles() {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = path(name);
    FILE* fp = fopen(p.c_str(), "w");
    if (fp == nullptr) {
      ADD_FAILURE() << "cannot write " << p;
      return p;
    }
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    files_.push_back(p);
    return p;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Runs f with standard output captured; returns what it printed.
template <typename F>
std::string captured(F f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace rules_test
