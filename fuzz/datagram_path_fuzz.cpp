// The whole datagram path with its state: sequences of datagrams from several
// exporters go through the decoders into two collector objects (classic and
// v9), interleaved with dump cycles that write real dump files; each file is
// read back and its transaction lines must account for every record the
// decoders accepted:
//
//   sum of FL                 == records accepted - records dropped (table full)
//   sum of PK, sum of BY      == packets, bytes accepted (in intervals without drops;
//                                never more than accepted otherwise)
//
// Input: one byte of options, then chunks [selector][length hi][length lo]
// [datagram bytes]. Options: bits 0..5 set the six key options (fields
// cleared, so more records merge), bit 6 makes the tables small (drops).
// Selector: bits 0..1 pick the source address (two exporters share one),
// bits 4..6 move the clock on by that many times 20 s (transactions longer
// than the maximum duration are cut), bit 7 runs a dump cycle first.
// Datagrams of versions 1, 5 and 7 go to the classic collector, all others
// to the v9 collector; the receive loop's 65,535-byte bound holds by input.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/decode_with_rules.h"
#include "base/clock.h"
#include "base/settings.h"
#include "collector/collector.h"
#include "decode/classic.h"
#include "base/record_sink.h"
#include "decode/v9.h"
#include "format/dump_reader.h"

namespace {

constexpr uint32_t kSources[4] = {0x7F000001, 0x7F000001, 0x7F000002, 0x0A000001};
constexpr long kMaxDuration = 30;

std::string g_dir;

// What the decoders handed over in the current interval.
struct Accepted {
  uint64_t records = 0;
  double packets = 0;
  double bytes = 0;
};

struct Path {
  Settings s;
  std::unique_ptr<Collector> c;
  Accepted acc;
  uint64_t acc6 = 0;   // IPv6 records handed to the IPv6 table this interval
  std::string prefix;  // final log prefix, to find the file a dump published
};
// Built once (their buffers are large); every input resets the state.
Path g_paths[2][2];  // [small table][v9]

int no_chown(const char*, uid_t, gid_t) { return 0; }

void set_up(Path& p, Flavour f, const std::string& name, uint32_t slots) {
  p.s.flavour = f;
  p.s.hash_size = slots;
  p.s.max_duration = kMaxDuration;
  p.s.alarm_duration = 60;
  p.prefix = name;
  p.s.final_log = g_dir + "/" + name;
  p.s.working_log = g_dir + "/" + name + ".log";
  if (f == Flavour::V9) {  // the IPv6 series rides along, with its own small table
    p.s.final_log6 = g_dir + "/" + name + "6";
    p.s.working_log6 = g_dir + "/" + name + "6.log";
    p.s.hash_size6 = slots;
  }
  p.c = std::make_unique<Collector>(p.s, false);
  if (!p.c->create_tables()) abort();
  p.c->writer().chown_fn = no_chown;
  p.c->writer6().chown_fn = no_chown;
}

// An empty collector, as after start-up: the last input's final dump cycle
// left its tables empty.
void restart(Path& p, uint8_t opts) {
  Collector& c = *p.c;
  if (p.s.v9() && (v9_tables_create(c.v9()) != 0 || export_stats_create(c.v9().stats) != 0))
    abort();
  c.v9().routerIPtemp = 0;
  c.router_ip() = 0;
  RuleSet& rs = c.rules();
  rs.RESET_SOURCEMAC = opts & 1;
  rs.RESET_DESTINMAC = (opts >> 1) & 1;
  rs.RESET_SNMPINITF = (opts >> 2) & 1;
  rs.RESET_SNMPOUITF = (opts >> 3) & 1;
  rs.RESET_ASNSOURCE = (opts >> 4) & 1;
  rs.RESET_ASNDESTIN = (opts >> 5) & 1;
  c.start();
  p.acc = Accepted{};
  p.acc6 = 0;
}

void decode(Path& p, const uint8_t* buf, size_t len, uint32_t src) {
  Collector& c = *p.c;
  auto save = [&](const transfer_T& r) {
    ++p.acc.records;
    p.acc.packets += r.pktcount;
    p.acc.bytes += r.bytecount;
    c.save(r);
  };
  RecordSink sink = make_sink(save);
  // As the collector's own decode step does, with the records counted on the way.
  if (p.s.v9()) {
    RecordSink6 sink6{[](void* x, const transfer6_S& r) {
                        Path* q = static_cast<Path*>(x);
                        ++q->acc6;
                        q->c->save6(r);
                      },
                      &p};
    nf_v9_decode(c.v9(), buf, len, src, c.rules(), sink, sink6);
  } else {
    c.router_ip() = src;
    nf_classic_decode(buf, len, c.rules(), sink);
  }
}

bool near(double got, double want) {
  if (got == want) return true;
  // Beyond 2^53 the order of additions shows in the last bits.
  return std::fabs(got - want) <= 1e-9 * std::fmax(std::fabs(got), std::fabs(want)) &&
         std::fmax(std::fabs(got), std::fabs(want)) > 9007199254740992.0;
}

double field(const std::string& line, const char* tag) {
  std::string key = std::string("|") + tag;
  size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return strtod(line.c_str() + at + key.size(), nullptr);
}

[[noreturn]] void fail(const Path& p, const char* what, double got, double want) {
  fprintf(stderr, "%s: %s: dumped %.17g, accepted %.17g\n", p.prefix.c_str(), what, got, want);
  abort();
}

// One dump cycle: the interval goes through the writer into a final log,
// which is read back and checked against what the decoders accepted.
void dump_cycle(Path& p) {
  Collector& c = *p.c;
  const TableStats st = c.table().stats;
  const double dropped6 = c.table6() != nullptr ? c.table6()->stats.overflow_packets : 0;
  c.dump();
  c.table().stats = TableStats{};
  if (c.table6() != nullptr) c.table6()->stats = TableStats{};

  std::string file;
  DIR* d = opendir(g_dir.c_str());
  if (d == nullptr) abort();
  const std::string want = p.prefix + "_";
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, want.c_str(), want.size()) == 0) file = g_dir + "/" + e->d_name;
  }
  closedir(d);
  if (file.empty()) {
    fprintf(stderr, "%s: no final log published\n", p.prefix.c_str());
    abort();
  }
  DumpReadResult r = read_dump_file(file, p.s.client_id);
  unlink(file.c_str());
  if (!r.ok || r.runs != 1 || r.lines.empty() || r.lines[0].compare(0, 2, "CR") != 0) {
    fprintf(stderr, "%s: dump unreadable: %s (%d runs)\n", p.prefix.c_str(), r.error.c_str(), r.runs);
    abort();
  }

  double flows = 0, packets = 0, bytes = 0;
  for (const std::string& l : r.lines) {
    if (l.compare(0, 2, "TI") != 0) continue;
    flows += field(l, "FL");
    packets += field(l, "PK");
    bytes += field(l, "BY");
  }
  const double dropped = st.overflow_packets;  // one per record refused by a full table
  if (flows + dropped != static_cast<double>(p.acc.records))
    fail(p, "flows + dropped records", flows + dropped, static_cast<double>(p.acc.records));
  if (dropped == 0) {
    if (!near(packets, p.acc.packets)) fail(p, "packets", packets, p.acc.packets);
    if (!near(bytes, p.acc.bytes)) fail(p, "bytes", bytes, p.acc.bytes);
  } else {
    if (packets > p.acc.packets && !near(packets, p.acc.packets)) fail(p, "packets", packets, p.acc.packets);
    if (bytes > p.acc.bytes && !near(bytes, p.acc.bytes)) fail(p, "bytes", bytes, p.acc.bytes);
  }
  p.acc = Accepted{};

  // The IPv6 file of the same interval: readable, one run, and every IPv6
  // record in a transaction or counted as dropped.
  if (p.s.ipv6()) {
    std::string file6;
    const std::string want6 = p.prefix + "6_";
    if (DIR* d6 = opendir(g_dir.c_str())) {
      while (struct dirent* e = readdir(d6))
        if (strncmp(e->d_name, want6.c_str(), want6.size()) == 0) file6 = g_dir + "/" + e->d_name;
      closedir(d6);
    }
    if (file6.empty()) {
      fprintf(stderr, "%s: no IPv6 file published\n", p.prefix.c_str());
      abort();
    }
    DumpReadResult r6 = read_dump_file(file6, p.s.client_id);
    unlink(file6.c_str());
    if (!r6.ok || r6.runs != 1) {
      fprintf(stderr, "%s: IPv6 file unreadable: %s\n", p.prefix.c_str(), r6.error.c_str());
      abort();
    }
    double flows6 = 0;
    for (const std::string& l : r6.lines)
      if (l.compare(0, 2, "TI") == 0) flows6 += field(l, "FL");
    if (flows6 + dropped6 != static_cast<double>(p.acc6))
      fail(p, "IPv6 flows + dropped records", flows6 + dropped6, static_cast<double>(p.acc6));
  }
  p.acc6 = 0;
}

void remove_dir() {
  if (g_dir.empty()) return;
  if (DIR* d = opendir(g_dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((g_dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                      "/qx_path_fuzz_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  g_dir = templ;
  atexit(remove_dir);
  for (int small = 0; small < 2; ++small) {
    const uint32_t slots = small ? 7 : 1021;
    const std::string tag = small ? "s" : "l";
    set_up(g_paths[small][0], Flavour::Classic, "c5" + tag, slots);
    set_up(g_paths[small][1], Flavour::V9, "c9" + tag, slots);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // every input starts from empty collectors, so a finding replays alone
  qx_clock::set_fake(1270000000);
  const uint8_t opts = data[0];
  Path& classic = g_paths[(opts >> 6) & 1][0];
  Path& v9 = g_paths[(opts >> 6) & 1][1];
  restart(classic, opts);
  restart(v9, opts);

  size_t off = 1;
  while (size - off >= 3) {
    const uint8_t sel = data[off];
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    off += 3;
    if (len > size - off) len = size - off;
    if (sel & 0x80) {
      dump_cycle(classic);
      dump_cycle(v9);
    }
    qx_clock::advance(20 * ((sel >> 4) & 7));
    // an exact-size copy, so over-reads are caught
    uint8_t* exact = static_cast<uint8_t*>(malloc(len ? len : 1));
    memcpy(exact, data + off, len);
    off += len;
    const unsigned version = len >= 2 ? (exact[0] << 8 | exact[1]) : 0;
    Path& p = (version == 1 || version == 5 || version == 7) ? classic : v9;
    decode(p, exact, len, kSources[sel & 3]);
    free(exact);
  }
  // the last dump cycle also empties the tables for the next input
  dump_cycle(classic);
  dump_cycle(v9);
  return 0;
}
