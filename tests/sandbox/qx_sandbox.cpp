// qx_sandbox: runs a program under the system-call filter and the address
// family restriction of a packaged systemd unit, the way systemd applies
// them, so that the tests meet what a service meets in production.
//
//   QX_SANDBOX_UNIT=packaging/systemd/qx_nf@.service.in
//   QX_SANDBOX_PROGRAM=build/qx_nf qx_sandbox ARGS...
//
// The unit's SystemCallFilter= lines are read in order: the first (not
// inverted) is the allowed set, a "~" line takes calls away, a later plain
// line adds them back; @default is always allowed, as systemd does. Groups
// are resolved from what `systemd-analyze syscall-filter` prints on this
// machine. A call outside the set kills the process (SIGSYS), where the unit
// would make it fail with EPERM: a test must not pass over a call that the
// service cannot make. RestrictAddressFamilies= makes socket() with any
// other family fail with EAFNOSUPPORT, as under systemd. Set up problems
// end the wrapper with status 125 before the program starts.
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& msg) {
  fprintf(stderr, "qx_sandbox: %s\n", msg.c_str());
  exit(125);
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every group systemd knows, with its members (calls and nested groups).
std::map<std::string, std::vector<std::string>> systemd_groups() {
  FILE* p = popen("systemd-analyze syscall-filter --no-pager", "r");
  if (p == nullptr) fail("cannot run systemd-analyze");
  std::map<std::string, std::vector<std::string>> groups;
  std::string current;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    if (l.empty() || l[0] == '#') {
      current.clear();  // the closing list of ungrouped calls belongs to no group
      continue;
    }
    if (l[0] == '@') {
      current = l;
      groups[current];
      continue;
    }
    std::vector<std::string> w = words(l);
    if (current.empty() || w.empty() || w[0][0] == '#') continue;
    groups[current].push_back(w[0]);
  }
  if (pclose(p) != 0 || groups.count("@system-service") == 0) fail("systemd-analyze syscall-filter failed");
  return groups;
}

void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>* out, int depth = 0) {
  if (item[0] != '@') {
    out->insert(item);
    return;
  }
  auto it = groups.find(item);
  if (it == groups.end() || depth > 16) fail("unknown system call group " + item);
  for (const std::string& m : it->second) expand(groups, m, out, depth + 1);
}

const std::map<std::string, int> kFamilies = {
    {"AF_UNIX", AF_UNIX},       {"AF_INET", AF_INET},       {"AF_INET6", AF_INET6},
    {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
};

}  // namespace

int main(int, char** argv) {
  const char* unit_path = getenv("QX_SANDBOX_UNIT");
  const char* program = getenv("QX_SANDBOX_PROGRAM");
  if (unit_path == nullptr || program == nullptr) fail("QX_SANDBOX_UNIT and QX_SANDBOX_PROGRAM are needed");
  std::ifstream unit(unit_path);
  if (!unit) fail(std::string(unit_path) + ": cannot read");
  std::vector<std::string> filters, families;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("SystemCallFilter=", 0) == 0) filters.push_back(line.substr(17));
    if (line.rfind("RestrictAddressFamilies=", 0) == 0)
      for (const std::string& f : words(line.substr(24))) families.push_back(f);
  }

  // The family filter is loaded first: the call filter need not allow
  // loading another. Stacked filters answer with the strictest of them.
  std::vector<scmp_filter_ctx> contexts;
  if (!families.empty()) {
    std::set<int> keep;
    for (const std::string& f : families) {
      auto it = kFamilies.find(f);
      if (it == kFamilies.end()) fail("unknown address family " + f);
      keep.insert(it->second);
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) fail("seccomp_init failed");
    for (int af = 0; af < AF_MAX; ++af) {
      if (keep.count(af) != 0) continue;
      if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                           scmp_arg_cmp{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(af), 0}) != 0)
        fail("cannot restrict a family");
    }
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                         scmp_arg_cmp{0, SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_MAX), 0}) != 0)
      fail("cannot restrict a family");
    contexts.push_back(ctx);
  }
  if (!filters.empty()) {
    auto groups = systemd_groups();
    std::set<std::string> allowed;
    expand(groups, "@default", &allowed);
    bool first = true;
    for (const std::string& f : filters) {
      bool invert = !f.empty() && f[0] == '~';
      if (first && invert) fail("a unit whose filter starts with ~ (a deny list) is not handled");
      first = false;
      std::set<std::string> set;
      for (const std::string& w : words(invert ? f.substr(1) : f)) expand(groups, w, &set);
      for (const std::string& s : set) {
        if (invert) allowed.erase(s);
        else allowed.insert(s);
      }
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (ctx == nullptr) fail("seccomp_init failed");
    for (const std::string& s : allowed) {
      int nr = seccomp_syscall_resolve_name(s.c_str());
      if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
      int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
      if (rc != 0 && rc != -EEXIST) fail("cannot allow " + s + ": " + strerror(-rc));
    }
    contexts.push_back(ctx);
  }
  for (scmp_filter_ctx ctx : contexts) {
    int rc = seccomp_load(ctx);
    if (rc != 0) fail(std::string("seccomp_load: ") + strerror(-rc));
    seccomp_release(ctx);
  }
  argv[0] = const_cast<char*>(program);
  execv(program, argv);
  fprintf(stderr, "qx_sandbox: %s: %s\n", program, strerror(errno));
  return 127;
}
