// A full transaction table must not stop the collector: once every slot of
// a 1,000,003-slot table is taken, a burst of new keys (a scan passing
// through a router) is dropped and counted at the cost of a bounded probe,
// the collector keeps taking datagrams off its socket, and SIGTERM still
// ends it with the last dump. A table that walked every slot per new key
// spent about 14 ms per record here, so the same run took tens of minutes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

constexpr uint32_t kSlots = 1000003;
constexpr size_t kPerDatagram = 30;
// Datagrams sent between two waits for an empty socket queue: few enough to
// fit the smallest receive buffer an unprivileged socket gets.
constexpr size_t kChunk = 32;

// Sum of one counter over every per-dump counters line on standard output.
uint64_t counter_sum(const std::string& out, const std::string& name) {
  uint64_t sum = 0;
  const std::string key = " " + name + "=";
  for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1))
    sum += strtoull(out.c_str() + p + key.size(), nullptr, 10);
  return sum;
}

// Sends keys [first, first + count) as v5 datagrams of 30 records, waiting
// for the socket queue to empty after every chunk.
bool send_keys(const e2e::Collector& c, uint32_t first, uint32_t count, uint32_t* seq) {
  std::vector<e2e::V5Record> recs;
  size_t in_chunk = 0;
  for (uint32_t k = first; k < first + count; ++k) {
    e2e::V5Record r;
    r.src = 0x0A000000u + k;
    r.dst = 0xC0A80001u;
    r.packets = 1;
    r.bytes = 100;
    r.proto = 17;
    recs.push_back(r);
    if (recs.size() == kPerDatagram || k + 1 == first + count) {
      c.send(e2e::make_v5(recs, *seq));
      *seq += static_cast<uint32_t>(recs.size());
      recs.clear();
      if (++in_chunk == kChunk) {
        in_chunk = 0;
        if (!c.wait_drained(120)) return false;
      }
    }
  }
  return c.wait_drained(120);
}

TEST(FullTableE2E, NewKeysIntoAFullTableAreDroppedAndCountedWithoutStalling) {
  e2e::TempDir dir;
  e2e::CollectorOptions o;
  o.program = "qx_nf";
  o.hashsize = static_cast<int>(kSlots);
  e2e::Collector c(dir, o);
  ASSERT_TRUE(c.start()) << c.out() << c.err();

  // More keys than slots: the table fills, the rest is refused.
  uint32_t seq = 0;
  const uint32_t fill = kSlots + 30000;
  ASSERT_TRUE(send_keys(c, 0, fill, &seq)) << "collector stopped taking datagrams while filling";
  // The burst: 300 datagrams of keys never seen.
  const uint32_t burst = 300 * kPerDatagram;
  ASSERT_TRUE(send_keys(c, 2000000, burst, &seq)) << "collector stalled on a full table";

  // the last dump writes a million transactions: slow under the sanitizers
  c.signal(SIGTERM);
  ASSERT_EQ(c.wait_exit(480), 0) << c.err();
  ASSERT_EQ(c.final_logs().size(), 1u);
  const std::string& out = c.out();
  const uint64_t sent = uint64_t{fill} + burst;
  EXPECT_EQ(counter_sum(out, "records"), sent) << out;
  EXPECT_EQ(counter_sum(out, "kernel_drops"), 0u);
  const uint64_t kept = counter_sum(out, "kept");
  const uint64_t full = counter_sum(out, "table_full");
  EXPECT_EQ(kept + full, sent);
  // no more transactions than slots; everything beyond them counted as dropped
  EXPECT_LE(kept, uint64_t{kSlots});
}

}  // namespace
