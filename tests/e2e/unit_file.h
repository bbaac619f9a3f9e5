// The packaged systemd units as the tests read them: a setting's values and
// the command line ExecStart= gives, expanded the way systemd does from an
// instance's environment file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// The text of packaging/systemd/<name>.in (or <name> when it has no .in form).
inline std::string unit_text(const std::string& name) {
  std::string path = std::string(QX_SOURCE_DIR) + "/packaging/systemd/" + name;
  FILE* fp = fopen((path + ".in").c_str(), "rb");
  if (fp == nullptr) fp = fopen(path.c_str(), "rb");
  std::string text;
  if (fp == nullptr) return text;
  for (int c; (c = getc(fp)) != EOF;) text.push_back(static_cast<char>(c));
  fclose(fp);
  return text;
}

inline std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// Every value of a setting (Key=), in order, each line's words apart.
inline std::vector<std::string> unit_setting(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.compare(0, key.size() + 1, key + "=") == 0) values.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return values;
}

// ExecStart= of a unit as systemd runs it for an instance: @QX_BINDIR@ and
// @QX_SBINDIR@ are the build directory, %i the instance, "${VAR}" one word
// (empty or not), "$VAR" the value's words split at blanks (none when empty).
inline std::vector<std::string> unit_command(const std::string& text, const std::string& instance,
                                             const std::map<std::string, std::string>& env) {
  std::vector<std::string> exec = unit_setting(text, "ExecStart");
  if (exec.empty()) return {};
  std::vector<std::string> argv;
  for (std::string w : split_blanks(exec.front())) {
    for (const char* dir : {"@QX_BINDIR@", "@QX_SBINDIR@"})
      for (size_t at; (at = w.find(dir)) != std::string::npos;) w.replace(at, strlen(dir), QX_BIN_DIR);
    for (size_t at; (at = w.find("%i")) != std::string::npos;) w.replace(at, 2, instance);
    if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
      auto it = env.find(w.substr(1));
      if (it != env.end())
        for (const std::string& part : split_blanks(it->second)) argv.push_back(part);
      continue;
    }
    for (size_t at; (at = w.find("${")) != std::string::npos;) {
      size_t close = w.find('}', at);
      auto it = env.find(w.substr(at + 2, close - at - 2));
      w.replace(at, close - at + 1, it == env.end() ? "" : it->second);
    }
    argv.push_back(w);
  }
  return argv;
}

}  // namespace e2e
