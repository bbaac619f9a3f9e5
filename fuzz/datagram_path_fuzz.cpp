// The whole datagram path with its state: sequences of datagrams from several
// exporters, IPv4 and IPv6, go through the datagram intake (allow list,
// exporter identity, decoders, reduction) into two collector objects
// (classic and v9), interleaved with dump cycles; every cycle accounts for
// every record the decoders accepted:
//
//   sum of FL                 == records accepted - records dropped (table full)
//   sum of PK, sum of BY      == packets, bytes accepted (in intervals without drops;
//                                never more than accepted otherwise)
//
// The first cycle of an input that asks for it with bit 3 goes through the
// dump writer into a real dump file (on a memory file system where there is
// one), which is read back; every other cycle, and the last one of each
// input, drains the tables in memory. The line codec is the dump reader
// fuzzer's to explore: here it runs at most once an input, so that the path
// itself runs fast.
//
// Input: one byte of options, then chunks [selector][length hi][length lo]
// [datagram bytes]. Options: bits 0..5 set the six key options (fields
// cleared, so more records merge), bit 6 makes the tables small (drops),
// bit 7 puts an allow list in force (with an IPv6 prefix and an alias).
// Selector: bits 0..1 pick the source (two exporters share one), bit 2 makes
// it an IPv6 source (IPv4-mapped, aliased, mapped into 240.0.0.0/4, refused
// by the allow list), bit 3 sends the dump cycle through a file (once an input), bits 4..6
// move the clock on by that many times 20 s (transactions longer than the
// maximum duration are cut), bit 7 runs a dump cycle first.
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

#include "collector/allow_list.h"
#include "base/clock.h"
#include "base/datagram_sender.h"
#include "base/record_sink.h"
#include "base/settings.h"
#include "collector/collector.h"
#include "collector/datagram_intake.h"
#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "format/dump_reader.h"

namespace {

constexpr uint32_t kSources[4] = {0x7F000001, 0x7F000001, 0x7F000002, 0x0AFF0007};
constexpr const char* kSources6[4] = {"::ffff:127.0.0.2", "2001:db8::7", "2001:db8::8",
                                      "fe80::1"};
constexpr long kMaxDuration = 30;
// In force with option bit 7: the last IPv4 source is the alias of the
// second IPv6 one (whichever sends first keeps it); fe80::1 is refused.
constexpr const char* kAllowText =
    "127.0.0.0/8\n10.255.0.7\n2001:db8::/64\n2001:db8::7 alias 10.255.0.7\n";

std::string g_dir;
AllowList g_allow;
DatagramSender g_senders[8];

// What the decoders handed over in the current interval.
struct Accepted {
  uint64_t records = 0;
  double packets = 0;
  double bytes = 0;
};

struct Path {
  Settings s;
  std::unique_ptr<Collector> c;
  // The intake, as the collector's own, with the records counted on their
  // way into the collector's tables.
  std::unique_ptr<DatagramIntake> intake;
  Accepted acc;
  uint64_t acc6 = 0;   // IPv6 records handed to the IPv6 table this interval
  std::string prefix;  // final log prefix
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
  if (p.c->create_tables()) abort();
  p.c->writer().chown_fn = no_chown;
  p.c->writer6().chown_fn = no_chown;
  RecordSink save{[](void* x, const FlowRecord& r) {
                    Path* q = static_cast<Path*>(x);
                    ++q->acc.records;
                    q->acc.packets += r.pktcount;
                    q->acc.bytes += r.bytecount;
                    q->c->save(r);
                  },
                  &p};
  RecordSink6 save6;
  if (p.s.ipv6())
    save6 = RecordSink6{[](void* x, const FlowRecord6& r) {
                          Path* q = static_cast<Path*>(x);
                          ++q->acc6;
                          q->c->save6(r);
                        },
                        &p};
  p.intake = std::make_unique<DatagramIntake>(p.c->rules(), p.s.v9() ? &p.c->v9() : nullptr, save,
                                              save6, p.c->v9().report);
}

// An empty collector, as after start-up: the last input's final cycle
// left its tables empty.
void restart(Path& p, uint8_t opts) {
  Collector& c = *p.c;
  if (p.s.v9() && (v9_tables_create(c.v9()) != 0 || export_stats_create(c.v9().stats) != 0))
    abort();
  c.v9().latest_exporter_addr = 0;
  p.intake->router_ip() = 0;
  p.intake->identities().clear();
  p.intake->use_allow_list(opts & 0x80 ? &g_allow : nullptr);
  RuleSet& rs = c.rules();
  rs.keys.source_mac = opts & 1;
  rs.keys.dest_mac = (opts >> 1) & 1;
  rs.keys.input_interface = (opts >> 2) & 1;
  rs.keys.output_interface = (opts >> 3) & 1;
  rs.keys.source_as = (opts >> 4) & 1;
  rs.keys.dest_as = (opts >> 5) & 1;
  c.start();
  p.acc = Accepted{};
  p.acc6 = 0;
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

// The interval's sums, from a dump file or from the tables themselves.
struct Sums {
  double flows = 0, packets = 0, bytes = 0;
  double flows6 = 0;
};

// Checks the sums of one interval against what the decoders accepted.
void account(Path& p, const Sums& got, const TableStats& st, double dropped6) {
  const double dropped = st.overflow_packets;  // one per record refused by a full table
  if (got.flows + dropped != static_cast<double>(p.acc.records))
    fail(p, "flows + dropped records", got.flows + dropped, static_cast<double>(p.acc.records));
  if (dropped == 0) {
    if (!near(got.packets, p.acc.packets)) fail(p, "packets", got.packets, p.acc.packets);
    if (!near(got.bytes, p.acc.bytes)) fail(p, "bytes", got.bytes, p.acc.bytes);
  } else {
    if (got.packets > p.acc.packets && !near(got.packets, p.acc.packets))
      fail(p, "packets", got.packets, p.acc.packets);
    if (got.bytes > p.acc.bytes && !near(got.bytes, p.acc.bytes))
      fail(p, "bytes", got.bytes, p.acc.bytes);
  }
  if (p.s.ipv6() && got.flows6 + dropped6 != static_cast<double>(p.acc6))
    fail(p, "IPv6 flows + dropped records", got.flows6 + dropped6, static_cast<double>(p.acc6));
  p.acc = Accepted{};
  p.acc6 = 0;
}

// Reads a published dump file back (and removes it): one run, its lines.
DumpReadResult read_back(const Path& p, const std::string& file, const char* what) {
  if (file.empty()) {
    fprintf(stderr, "%s: no %s published\n", p.prefix.c_str(), what);
    abort();
  }
  DumpReadResult r = read_dump_file(file, p.s.client_id);
  unlink(file.c_str());
  if (!r.ok || r.runs != 1 || r.lines.empty() || r.lines[0].compare(0, 2, "CR") != 0) {
    fprintf(stderr, "%s: %s unreadable: %s (%d runs)\n", p.prefix.c_str(), what, r.error.c_str(),
            r.runs);
    abort();
  }
  return r;
}

// A dump cycle through the writer: the interval goes into a final log, which
// is read back and checked against what the decoders accepted.
void file_cycle(Path& p) {
  Collector& c = *p.c;
  const TableStats st = c.table().stats;
  const double dropped6 = c.table6() != nullptr ? c.table6()->stats.overflow_packets : 0;
  c.dump();
  c.table().stats = TableStats{};
  if (c.table6() != nullptr) c.table6()->stats = TableStats{};

  Sums got;
  for (const std::string& l : read_back(p, c.writer().last_published, "final log").lines) {
    if (l.compare(0, 2, "TI") != 0) continue;
    got.flows += field(l, "FL");
    got.packets += field(l, "PK");
    got.bytes += field(l, "BY");
  }
  // The IPv6 file of the same interval: readable, one run, and every IPv6
  // record in a transaction or counted as dropped.
  if (p.s.ipv6()) {
    for (const std::string& l : read_back(p, c.writer6().last_published, "IPv6 file").lines)
      if (l.compare(0, 2, "TI") == 0) got.flows6 += field(l, "FL");
  }
  account(p, got, st, dropped6);
}

// A dump cycle in memory: the tables' transactions (the cut ones first, as
// the writer takes them) summed and the tables emptied.
void memory_cycle(Path& p) {
  Collector& c = *p.c;
  Sums got;
  auto add = [&](const FlowRecord& t) {
    got.flows += t.flowcount;
    got.packets += t.pktcount;
    got.bytes += t.bytecount;
  };
  for (const FlowRecord& t : c.table().cut()) add(t);
  c.table().drain(add);
  double dropped6 = 0;
  if (TransactionTable6* t6 = c.table6()) {
    dropped6 = t6->stats.overflow_packets;
    for (const FlowRecord6& t : t6->cut()) got.flows6 += t.flowcount;
    t6->drain([&](const FlowRecord6& t) { got.flows6 += t.flowcount; });
    t6->stats = TableStats{};
  }
  account(p, got, c.table().stats, dropped6);
  c.table().stats = TableStats{};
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
  // Dump files live in memory where the system has a memory file system.
  const char* base = getenv("TMPDIR");
  std::string where = base != nullptr && *base != '\0' ? base : "/tmp";
  if (access("/dev/shm", W_OK | X_OK) == 0) where = "/dev/shm";
  std::string templ = where + "/qx_path_fuzz_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  g_dir = templ;
  atexit(remove_dir);
  // The counters lines and messages of every cycle: not the fuzzer's output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  std::string err;
  if (!g_allow.parse(kAllowText, "allow", &err)) abort();
  for (int i = 0; i < 4; ++i) {
    qx::Addr6 a;
    if (!qx::Addr6::parse(kSources6[i], &a)) abort();
    g_senders[i] = DatagramSender::ipv4(kSources[i], 2055);
    g_senders[4 + i] = DatagramSender::ipv6(a, 2055);
  }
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
  bool file_written = false;
  while (size - off >= 3) {
    const uint8_t sel = data[off];
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    off += 3;
    if (len > size - off) len = size - off;
    if (sel & 0x80) {
      const bool through_file = (sel & 0x08) != 0 && !file_written;
      file_written |= through_file;
      for (Path* p : {&classic, &v9}) {
        if (through_file)
          file_cycle(*p);
        else
          memory_cycle(*p);
      }
    }
    qx_clock::advance(20 * ((sel >> 4) & 7));
    // an exact-size copy, so over-reads are caught
    uint8_t* exact = static_cast<uint8_t*>(malloc(len ? len : 1));
    memcpy(exact, data + off, len);
    off += len;
    const unsigned version = len >= 2 ? (exact[0] << 8 | exact[1]) : 0;
    Path& p = (version == 1 || version == 5 || version == 7) ? classic : v9;
    p.intake->take(exact, len, g_senders[sel & 7]);
    free(exact);
  }
  // the last cycle also empties the tables for the next input
  memory_cycle(classic);
  memory_cycle(v9);
  return 0;
}
