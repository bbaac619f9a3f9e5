// Records per second through the rule matching of both collectors, by rule
// count, and the cost of loading a rule file (a rule switch).
//
//   classic: sift_address S, sift_port S, sift_address D, sift_port D (the decoder's order
//            and done flags)
//   v9:      reduce_addresses, reduce_ports
//
// Shapes: "customers" is what operators write (many customer prefixes, some
// nested, plus service-port rules), "overlap" is 50000-style wide random
// ranges in every column, the worst case for the index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rule_tables.h"

#include "rules/rule_set.h"
#include "tests/support/rule_set.h"


namespace {

std::string dotted(uint32_t a) {
  char b[20];
  snprintf(b, sizeof(b), "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return b;
}

struct Flow {
  uint32_t sip, dip, sport, dport, proto;
};

enum Shape { kCustomers, kOverlap };

// The directory is created on the first call and reused afterwards, so a repeated name overwrites
// the earlier file.
std::string tmp_file(const std::string& name, const std::string& text) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/qx_rules_bench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  std::string p = dir + "/" + name;
  FILE* fp = fopen(p.c_str(), "w");
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
  return p;
}

// Readers echo every rule; keep that off the benchmark's output.
template <typename F>
int quietly(F f) {
  // Flushes stdout first so text already buffered is not lost to /dev/null. It flushes again after
  // f so f's buffered output goes to /dev/null, not to the restored stdout, and it returns f's
  // result.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  int st = f();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return st;
}

// Each line holds a low address, the index, a high address, a protocol range, a port range, a side
// and an action. When n > 0 it ends with a rule that covers everything.
std::string network_text(int n, Shape shape, std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    uint32_t lo, hi;
    std::string proto = "0 255", ports = "0 65535";
    if (shape == kCustomers) {
      // customer networks in 10/8 and 172.16/12: /16 .. /30, some nested
      const int len = 16 + static_cast<int>(rng() % 15);
      const uint32_t base = (rng() % 2 ? 0x0A000000u : 0xAC100000u) | (rng() & 0x000FFFFFu);
      const uint32_t mask = ~(UINT32_MAX >> len);
      lo = base & mask;
      hi = lo | ~mask;
    } else {
      uint32_t a = static_cast<uint32_t>(rng()), b = static_cast<uint32_t>(rng());
      lo = std::min(a, b);
      hi = std::max(a, b);
      uint32_t p = rng() % 256, q = rng() % 256;
      proto = std::to_string(std::min(p, q)) + " " + std::to_string(std::max(p, q));
      p = rng() % 65536, q = rng() % 65536;
      ports = std::to_string(std::min(p, q)) + " " + std::to_string(std::max(p, q));
    }
    const char side = "SDA"[rng() % 3];
    const std::string act = rng() % 2 ? "3 24" : "1";
    s += dotted(lo) + " " + std::to_string(i) + " " + dotted(hi) + " " + proto + " " + ports +
         " " + side + " " + act + "\n";
  }
  // This last rule covers every address, protocol and port on side A, so a scan in file order
  // reaches a match by this line at the latest.
  if (n > 0) s += "0.0.0.0 0 255.255.255.255 0 255 0 65535 A 3 16\n";
  return s;
}

// In the customers shape, 3 of 4 rules name a single port and the rest a range up to 999 wide,
// capped at 65535. Half of them are limited to one /24 inside 10/8.
std::string port_text(int n, Shape shape, std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string addr = "0.0.0.0 255.255.255.255";
    uint32_t plo, phi;
    std::string proto = rng() % 2 ? "6 6" : "17 17";
    if (shape == kCustomers) {
      // service ports for everybody, or for one customer network
      plo = rng() % 65536;
      phi = rng() % 4 ? plo : std::min<uint32_t>(65535, plo + rng() % 1000);
      if (rng() % 2) {
        const uint32_t lo = (0x0A000000u | (rng() & 0x000FFFFFu)) & 0xFFFFFF00u;
        addr = dotted(lo) + " " + dotted(lo | 0xFF);
      }
    } else {
      uint32_t a = static_cast<uint32_t>(rng()), b = static_cast<uint32_t>(rng());
      addr = dotted(std::min(a, b)) + " " + dotted(std::max(a, b));
      uint32_t p = rng() % 65536, q = rng() % 65536;
      plo = std::min(p, q);
      phi = std::max(p, q);
      p = rng() % 256, q = rng() % 256;
      proto = std::to_string(std::min(p, q)) + " " + std::to_string(std::max(p, q));
    }
    const char side = "SDA"[rng() % 3];
    s += addr + " " + proto + " " + std::to_string(plo) + " " + std::to_string(phi) + " " + side +
         (rng() % 2 ? " 0 0 5 0" : " 3 100") + "\n";
  }
  // This closing rule covers ports 1024 to 65535 for every address and protocol.
  if (n > 0) s += "0.0.0.0 255.255.255.255 0 255 1024 65535 A 3 1000\n";
  return s;
}

// 4096 entries, a power of two, so the callers' i & 4095 cycles over them. 3 in 4 sources fall in
// 10/8 and 3 in 4 destinations in 172.16/12, where the customer rules lie. Half the ports are
// below 1024, the rest 1024 to 65535.
std::vector<Flow> flows(std::mt19937& rng) {
  std::vector<Flow> f(4096);
  for (Flow& x : f) {
    x.sip = rng() % 4 ? (0x0A000000u | (rng() & 0x000FFFFFu)) : static_cast<uint32_t>(rng());
    x.dip = rng() % 4 ? (0xAC100000u | (rng() & 0x000FFFFFu)) : static_cast<uint32_t>(rng());
    x.sport = rng() % 2 ? rng() % 1024 : 1024 + rng() % 64512;
    x.dport = rng() % 2 ? rng() % 1024 : 1024 + rng() % 64512;
    x.proto = rng() % 3 ? 6 : 17;
  }
  return f;
}

// The seed depends on n and shape, so each configuration gets its own reproducible rules. The
// network text is drawn before the port text from the same generator. The bitwise | makes both
// readers run.
void load(int n, Shape shape) {
  std::mt19937 rng(12345 + n + 7 * shape);
  const std::string net = tmp_file("net.conf", network_text(n, shape, rng));
  const std::string ports = tmp_file("ports.conf", port_text(n, shape, rng));
  quietly([&] { return read_network_rules(g_rs, net.c_str()) | read_port_rules(g_rs, ports.c_str()); });
}

// "rules" counts the entries in g_rs.net only, while index_MiB adds the sizes of both indexes.
void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["rules"] = static_cast<int>(g_rs.net.size());
  state.counters["index_MiB"] =
      static_cast<double>(qx_rules::network_index_bytes(g_rs) + qx_rules::port_index_bytes(g_rs)) /
      (1024.0 * 1024.0);
}

// Loads rules outside the timed loop. Each sift call may rewrite the opposite value through its
// pointer and mark the other side done, so the destination calls run only when no earlier call has
// already marked them done.
void Classic(benchmark::State& state, Shape shape) {
  load(static_cast<int>(state.range(0)), shape);
  std::mt19937 rng(99);
  const std::vector<Flow> fl = flows(rng);
  size_t i = 0;
  for (auto _ : state) {
    const Flow& x = fl[i++ & 4095];
    uint32_t src = x.sip, dst = x.dip, sport = x.sport, dport = x.dport;
    int src_done = 0, dst_done = 0, sport_done = 0, dport_done = 0;
    const int proto = static_cast<int>(x.proto);
    src = sift_address(g_rs.net, src, 'S', proto, sport, &dst, &src_done, &dst_done);
    int oppo = static_cast<int>(dport);
    // The source port lookup uses the record's own source address, not the reduced one, and passes
    // dport through oppo so it can be rewritten.
    sport = sift_port(g_rs.ports, x.sip, 'S', proto, static_cast<int>(sport), &oppo, &sport_done, &dport_done);
    dport = static_cast<uint32_t>(oppo);
    if (dst_done == 0) dst = sift_address(g_rs.net, dst, 'D', proto, x.dport, &src, &dst_done, &src_done);
    if (dport_done == 0) {
      oppo = static_cast<int>(sport);
      dport = sift_port(g_rs.ports, x.dip, 'D', proto, static_cast<int>(x.dport), &oppo, &dport_done,
                       &sport_done);
      sport = static_cast<uint32_t>(oppo);
    }
    benchmark::DoNotOptimize(src + dst + sport + dport);
  }
  report(state);
}

// Two calls cover both sides. reduce_ports takes the original addresses even after
// reduce_addresses has changed src and dst.
void V9(benchmark::State& state, Shape shape) {
  load(static_cast<int>(state.range(0)), shape);
  std::mt19937 rng(99);
  const std::vector<Flow> fl = flows(rng);
  size_t i = 0;
  for (auto _ : state) {
    const Flow& x = fl[i++ & 4095];
    uint32_t src = x.sip, dst = x.dip, sport = x.sport, dport = x.dport;
    reduce_addresses(g_rs.net, &src, &dst, sport, dport, x.proto);
    reduce_ports(g_rs.ports, x.sip, x.dip, &sport, &dport, x.proto);
    benchmark::DoNotOptimize(src + dst + sport + dport);
  }
  report(state);
}

// For comparison: one classic record when every call scans its table in
// file order up to the first match (the files here have no rules that let
// the search go on, so this is the whole work of an unindexed matcher).
template <typename R>
bool net_match(const R& r, uint32_t a, uint32_t proto, uint32_t port, char orig) {
  // Every range is inclusive at both ends, and a rule applies when its side equals the record's
  // side or is 'A'.
  return r.addr_lo <= a && a <= r.addr_hi && r.proto_lo <= proto && proto <= r.proto_hi && r.port_lo <= port &&
         port <= r.port_hi && (r.side == orig || r.side == 'A');
}
template <typename R>
bool port_match(const R& r, uint32_t a, uint32_t proto, uint32_t port, char orig) {
  return r.addr_lo <= a && a <= r.addr_hi && r.proto_lo <= proto && proto <= r.proto_hi && r.port_lo <= port &&
         port <= r.port_hi && (r.side == orig || r.side == 'A');
}

// For each side it takes the first matching network rule and the first matching port rule in file
// order. Summing their indices into hit keeps the loop's work observable.
void PlainScan(benchmark::State& state, Shape shape) {
  load(static_cast<int>(state.range(0)), shape);
  const auto& net = qx_rules::network_rules(g_rs);
  const auto& ports = qx_rules::port_rules(g_rs);
  std::mt19937 rng(99);
  const std::vector<Flow> fl = flows(rng);
  size_t i = 0;
  for (auto _ : state) {
    const Flow& x = fl[i++ & 4095];
    size_t hit = 0;
    for (int side = 0; side < 2; ++side) {
      const uint32_t a = side ? x.dip : x.sip, p = side ? x.dport : x.sport;
      const char orig = side ? 'D' : 'S';
      for (size_t k = 0; k < net.size(); ++k)
        if (net_match(net[k], a, x.proto, p, orig)) {
          hit += k;
          break;
        }
      for (size_t k = 0; k < ports.size(); ++k)
        if (port_match(ports[k], a, x.proto, p, orig)) {
          hit += k;
          break;
        }
    }
    benchmark::DoNotOptimize(hit);
  }
  report(state);
}

// Times the reading of the rule files themselves. It uses its own file names and seed 777, so
// these files differ from the ones load writes, and each iteration reads both again into g_rs.
void ReadRuleFiles(benchmark::State& state, Shape shape) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(777);
  const std::string net = tmp_file("rnet.conf", network_text(n, shape, rng));
  const std::string ports = tmp_file("rports.conf", port_text(n, shape, rng));
  for (auto _ : state)
    quietly([&] { return read_network_rules(g_rs, net.c_str()) | read_port_rules(g_rs, ports.c_str()); });
  report(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  // With n = 0 the rule files are empty and hold no catch-all line.
  for (int n : {0, 100, 10000, 50000}) b->Arg(n);
}

BENCHMARK_CAPTURE(Classic, customers, kCustomers)->Apply(Sizes);
BENCHMARK_CAPTURE(V9, customers, kCustomers)->Apply(Sizes);
BENCHMARK_CAPTURE(Classic, overlap, kOverlap)->Apply(Sizes);
BENCHMARK_CAPTURE(V9, overlap, kOverlap)->Apply(Sizes);
// PlainScan skips 0 rules, leaving an empty table to scan.
BENCHMARK_CAPTURE(PlainScan, customers, kCustomers)->Arg(100)->Arg(10000)->Arg(50000);
BENCHMARK_CAPTURE(PlainScan, overlap, kOverlap)->Arg(100)->Arg(10000)->Arg(50000);
BENCHMARK_CAPTURE(ReadRuleFiles, customers, kCustomers)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadRuleFiles, overlap, kOverlap)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
