#include "format/sampling_rates_file.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

namespace {

// A line as messages quote it: a runaway line is cut short.
std::string quoted(const std::string& s) {
  return "'" + (s.size() > 80 ? s.substr(0, 80) + "..." : s) + "'";
}

bool whole_number(const std::string& w, uint64_t max, uint64_t* out) {
  if (w.empty() || w.size() > 20) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const unsigned long long v = strtoull(w.c_str(), nullptr, 10);
  if (errno == ERANGE || v > max) return false;
  *out = v;
  return true;
}

// A rate: a decimal number, 1 or more, up to 2^32.
bool rate_number(const std::string& w, double* out) {
  if (w.empty() || w.size() > 32) return false;
  bool dot = false, digit = false;
  for (char c : w) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  const double v = strtod(w.c_str(), nullptr);
  if (!std::isfinite(v) || v < 1 || v > 4294967296.0) return false;
  *out = v;
  return true;
}

// One line's words into *l; the reason it is refused otherwise.
std::string parse_line(const std::vector<std::string>& w, SamplingRateLine* l) {
  size_t i = 0;
  const std::string& who = w[i++];
  const size_t slash = who.find('/');
  const std::string addr = who.substr(0, slash);
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return "not an IPv4 exporter: " + quoted(who);
  l->address = ntohl(a.s_addr);
  l->prefix = 32;
  if (slash != std::string::npos) {
    uint64_t p = 0;
    if (!whole_number(who.substr(slash + 1), 32, &p)) return "not a prefix length: " + quoted(who);
    l->prefix = static_cast<int>(p);
  }
  const uint32_t mask = l->prefix == 0 ? 0 : ~0u << (32 - l->prefix);
  if ((l->address & mask) != l->address) return "address bits past the prefix: " + quoted(who);
  auto keyword = [&](const char* k, uint64_t max, bool* has, auto* value) -> std::string {
    if (i < w.size() && w[i] == k) {
      uint64_t v = 0;
      if (i + 1 >= w.size() || !whole_number(w[i + 1], max, &v))
        return std::string(k) + " needs a number" +
               (i + 1 < w.size() ? ": " + quoted(w[i + 1]) : std::string());
      *has = true;
      *value = static_cast<std::remove_reference_t<decltype(*value)>>(v);
      i += 2;
    }
    return "";
  };
  if (std::string e = keyword("domain", 0xFFFFFFFFu, &l->has_domain, &l->domain); !e.empty())
    return e;
  if (std::string e = keyword("sampler", ~0ull, &l->has_sampler, &l->sampler); !e.empty())
    return e;
  if (i >= w.size()) return "no rate";
  if (!rate_number(w[i], &l->rate)) return "not a rate of 1 or more: " + quoted(w[i]);
  ++i;
  if (i < w.size() && w[i] == "force") {
    l->force = true;
    ++i;
  }
  if (i < w.size()) return "unexpected " + quoted(w[i]);
  return "";
}

}  // namespace

bool parse_sampling_rates(const std::string& text, const std::string& name, SamplingRates* out,
                          std::string* err) {
  SamplingRates rates;
  std::istringstream in(text);
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    SamplingRateLine l;
    l.line = line_no;
    const std::string why = parse_line(w, &l);
    if (!why.empty()) {
      *err = name + ":" + std::to_string(line_no) + ": " + why;
      return false;
    }
    rates.add(l);
  }
  *out = std::move(rates);
  return true;
}

bool read_sampling_rates(const std::string& path, SamplingRates* out, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  return parse_sampling_rates(text.str(), path, out, err);
}
