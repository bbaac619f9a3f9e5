// The transaction table: the same transactions and drops as a plain model
// that refuses a new key only when every slot is taken, a bounded number of probes at any occupancy, and drops
// when no slot or no storage can be had.
#include "table/flow_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

#include "base/big_memory.h"
#include "table/block_pool.h"
#include "table/transaction_table.h"
#include "tests/support/transaction_model.h"

namespace {

using qx::FlowTable;
using Outcome = FlowTable::Outcome;

using Key = std::array<uint32_t, 11>;

FlowRecord record_of(const Key& k, double bytes) {
  FlowRecord r{};
  r.source = k[0];
  r.dest = k[1];
  r.sourceport = k[2];
  r.destport = k[3];
  r.proto = k[4];
  r.nexthop = k[5];
  r.snmpin = k[6];
  r.snmpout = k[7];
  r.asnsrc = k[8];
  r.asndst = k[9];
  r.typsvc = k[10];
  r.bytecount = bytes;
  r.pktcount = 1;
  return r;
}

Key key_of(const FlowRecord& r) { return qxtest::transaction_key(r); }

// Keys as exporters send them: some fully random, most differing in a few
// fields only (one host's flows, sequential addresses, a port sweep), which
// is where a weak hash clusters.
std::vector<Key> make_keys(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Key> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Key k{};
    switch (i % 4) {
      case 0:
        for (uint32_t& w : k) w = rng();
        break;
      case 1:  // sequential sources
        k = {0x0A000000u + static_cast<uint32_t>(i), 0xC0A80001u, 1024, 443, 6, 0, 1, 2, 0, 0, 0};
        break;
      case 2:  // one pair of hosts, every port
        k = {0x0A000001u, 0xC0A80001u, static_cast<uint32_t>(i & 0xFFFF),
             static_cast<uint32_t>(i >> 16), 17, 0, 0, 0, 0, 0, 0};
        break;
      default:  // mostly zero, small values
        k[rng() % 11] = static_cast<uint32_t>(i);
        k[10] = static_cast<uint32_t>(i >> 8);
        break;
    }
    keys.push_back(k);
  }
  // the four families overlap in a few keys; keep them distinct
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

struct Outcomes {
  std::vector<std::tuple<Key, double, double>> txns;  // key, bytes, flows; sorted
  uint64_t refused = 0;
  double refused_bytes = 0;
  uint64_t stored = 0;
  bool operator==(const Outcomes&) const = default;
};

// The accumulation step over the plain model: a new key is refused only
// when every slot is taken.
Outcomes run_model(uint32_t slots, const std::vector<FlowRecord>& recs) {
  qxtest::TransactionModel m(slots);
  Outcomes o;
  for (const FlowRecord& r : recs) {
    qxtest::TransactionModel::Result res = m.find_or_insert(r);
    if (res.txn == nullptr) {
      ++o.refused;
      o.refused_bytes += r.bytecount;
    } else if (res.stored) {
      res.txn->flowcount = 1;
      ++o.stored;
    } else {
      res.txn->bytecount += r.bytecount;
      res.txn->flowcount += 1;
    }
  }
  m.for_each([&](const FlowRecord& t) { o.txns.emplace_back(key_of(t), t.bytecount, t.flowcount); });
  std::sort(o.txns.begin(), o.txns.end());
  return o;
}

// The same step over the transaction table, fed a datagram's worth of
// records at a time through the batch calls.
Outcomes run_flow(FlowTable& t, const std::vector<FlowRecord>& recs) {
  Outcomes o;
  constexpr size_t kBatch = 30;
  uint64_t h[kBatch];
  for (size_t b = 0; b < recs.size(); b += kBatch) {
    const size_t n = std::min(kBatch, recs.size() - b);
    for (size_t i = 0; i < n; ++i) {
      h[i] = FlowTable::hash(recs[b + i]);
      t.prefetch_slot(h[i]);
    }
    for (size_t i = 0; i < n; ++i) t.prefetch_txn(h[i]);
    for (size_t i = 0; i < n; ++i) {
      const FlowRecord& r = recs[b + i];
      FlowTable::Result res = t.find_or_insert(r, h[i]);
      switch (res.outcome) {
        case Outcome::Found:
          res.txn->bytecount += r.bytecount;
          res.txn->flowcount += 1;
          break;
        case Outcome::Stored:
          res.txn->flowcount = 1;
          ++o.stored;
          break;
        case Outcome::Refused:
        case Outcome::NoStorage:
          ++o.refused;
          o.refused_bytes += r.bytecount;
          break;
      }
    }
  }
  t.for_each([&](const FlowRecord& x) { o.txns.emplace_back(key_of(x), x.bytecount, x.flowcount); });
  std::sort(o.txns.begin(), o.txns.end());
  return o;
}

std::vector<FlowRecord> stream(const std::vector<Key>& keys, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<FlowRecord> recs;
  recs.reserve(n);
  for (size_t i = 0; i < n; ++i) recs.push_back(record_of(keys[rng() % keys.size()], rng() % 5000));
  return recs;
}

struct EquivCase {
  const char* name;
  uint32_t slots;
  size_t keys;
  size_t records;
};

class FlowTableEquivalence : public ::testing::TestWithParam<EquivCase> {};

TEST_P(FlowTableEquivalence, SameTransactionsAndDropsAsAPlainModel) {
  const EquivCase& c = GetParam();
  const std::vector<Key> keys = make_keys(c.keys, c.slots);
  const std::vector<FlowRecord> recs = stream(keys, c.records, c.slots + 1);
  FlowTable t;
  ASSERT_TRUE(t.create(c.slots));
  const Outcomes want = run_model(c.slots, recs);
  const Outcomes got = run_flow(t, recs);
  EXPECT_EQ(got.stored, want.stored);
  EXPECT_EQ(got.refused, want.refused);
  EXPECT_EQ(got.refused_bytes, want.refused_bytes);
  EXPECT_TRUE(got.txns == want.txns);

  // an emptied table takes the same stream again to the same result
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(run_flow(t, recs) == want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowTableEquivalence,
    ::testing::Values(EquivCase{"one_slot", 1, 3, 20}, EquivCase{"tiny_overfull", 7, 40, 300},
                      EquivCase{"walked_whole_overfull", FlowTable::kWholeTable, 9000, 30000},
                      EquivCase{"half_full", 1009, 500, 5000},
                      EquivCase{"power_of_two_three_quarters", 65536, 49000, 200000},
                      EquivCase{"prime_85_percent", 100003, 85000, 300000}),
    [](const ::testing::TestParamInfo<EquivCase>& i) { return std::string(i.param.name); });

// Filling a table until every slot is taken: no probe sequence is ever
// longer than the bound, so a new key in a full table costs the bound and a
// stored key at most that, and no key is refused below 95 % occupancy
// (bench/flow_table_bench prints the refusals per occupancy band).
TEST(FlowTable, ProbesStayBoundedUpToAFullTable) {
  constexpr uint32_t kSlots = 20011;
  FlowTable t;
  ASSERT_TRUE(t.create(kSlots));
  std::mt19937_64 rng(7);
  auto random_key = [&] {
    Key k;
    for (uint32_t& w : k) w = static_cast<uint32_t>(rng());
    return k;
  };
  uint64_t refused_below_95 = 0;
  uint64_t max_probes = 0;
  for (uint64_t n = 0; t.size() < kSlots && n < 20000000; ++n) {
    const uint64_t before = t.probes();
    const size_t filled = t.size();
    FlowTable::Result r = t.find_or_insert(record_of(random_key(), 1));
    max_probes = std::max(max_probes, t.probes() - before);
    if (r.outcome == Outcome::Refused) {
      if (filled * 100 < kSlots * 95ull) ++refused_below_95;
    } else {
      EXPECT_EQ(r.outcome, Outcome::Stored);
    }
  }
  ASSERT_EQ(t.size(), kSlots);
  EXPECT_LE(max_probes, FlowTable::kMaxProbe);
  EXPECT_EQ(refused_below_95, 0u);

  // every new key now costs exactly the bound and is refused
  for (int i = 0; i < 1000; ++i) {
    const uint64_t before = t.probes();
    EXPECT_EQ(t.find_or_insert(record_of(random_key(), 1)).outcome, Outcome::Refused);
    EXPECT_EQ(t.probes() - before, FlowTable::kMaxProbe);
  }
  // and every stored key is found within it
  std::vector<FlowRecord> stored;
  t.for_each([&](const FlowRecord& x) { stored.push_back(x); });
  for (const FlowRecord& x : stored) {
    const uint64_t before = t.probes();
    FlowTable::Result r = t.find_or_insert(x);
    ASSERT_EQ(r.outcome, Outcome::Found);
    ASSERT_LT(r.distance, FlowTable::kMaxProbe);
    ASSERT_EQ(t.probes() - before, r.distance + 1);
  }
}

TEST(FlowTable, NoStorageRefusesNewKeysButKeepsMergingAndReusesItAfterClear) {
  FlowTable t;
  ASSERT_TRUE(t.create(100));
  const std::vector<Key> keys = make_keys(3, 1);
  ASSERT_EQ(t.find_or_insert(record_of(keys[0], 1)).outcome, Outcome::Stored);
  t.fail_allocations_for_tests(true);
  EXPECT_EQ(t.find_or_insert(record_of(keys[0], 1)).outcome, Outcome::Found);
  // the one chunk this table has still has room: storage is only missed at
  // a chunk's end, which for this small table is its slot count
  EXPECT_EQ(t.find_or_insert(record_of(keys[1], 1)).outcome, Outcome::Stored);

  FlowTable big;
  constexpr size_t kChunk = FlowTable::kChunkSize;
  ASSERT_TRUE(big.create(2 * kChunk + 1000));
  const std::vector<Key> many = make_keys(kChunk + kChunk / 4, 2);
  ASSERT_GT(many.size(), kChunk);
  size_t i = 0;
  for (; i < kChunk; ++i) ASSERT_EQ(big.find_or_insert(record_of(many[i], 1)).outcome, Outcome::Stored);
  big.fail_allocations_for_tests(true);
  const FlowTable::Result r = big.find_or_insert(record_of(many[i], 1));
  EXPECT_EQ(r.outcome, Outcome::NoStorage);
  EXPECT_EQ(r.txn, nullptr);
  EXPECT_EQ(big.size(), kChunk);
  EXPECT_EQ(big.find_or_insert(record_of(many[0], 1)).outcome, Outcome::Found);
  // the storage of the emptied interval serves the next one
  big.clear();
  for (i = 0; i < kChunk; ++i) ASSERT_EQ(big.find_or_insert(record_of(many[i], 1)).outcome, Outcome::Stored);
}

TEST(BlockPool, KeepsZeroFilledBlocksReadyAndMakesMoreAfterATake) {
  constexpr size_t kBytes = 3 * 4096 + 100;
  qx::BlockPool pool(kBytes, 2);
  pool.wait_full();
  EXPECT_EQ(pool.ready_now(), 2u);
  std::vector<unsigned char*> taken;
  for (int i = 0; i < 5; ++i) {
    pool.wait_full();
    auto* b = static_cast<unsigned char*>(pool.take());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(std::all_of(b, b + kBytes, [](unsigned char c) { return c == 0; }));
    std::fill(b, b + kBytes, 0xAB);  // the block is the taker's
    taken.push_back(b);
  }
  pool.wait_full();
  EXPECT_EQ(pool.ready_now(), 2u);
  for (unsigned char* b : taken) qx::big_free(b, kBytes);
}

TEST(FlowTable, StorageFromABlockPoolHoldsEveryKeyAcrossChunks) {
  constexpr size_t kChunk = FlowTable::kChunkSize;
  const uint32_t slots = 2 * kChunk + 1000;
  qx::BlockPool pool(FlowTable::chunk_bytes_for(slots), 2);
  FlowTable t;
  ASSERT_TRUE(t.create(slots, true));
  t.use_block_pool(&pool);
  const std::vector<Key> keys = make_keys(kChunk + kChunk / 4, 3);
  ASSERT_GT(keys.size(), kChunk);
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(t.find_or_insert(record_of(keys[i], static_cast<double>(i))).outcome, Outcome::Stored);
  for (size_t i = 0; i < keys.size(); ++i) {
    const FlowTable::Result r = t.find_or_insert(record_of(keys[i], 0));
    ASSERT_EQ(r.outcome, Outcome::Found);
    ASSERT_EQ(r.txn->bytecount, static_cast<double>(i));
  }
}

TEST(FlowTable, WithoutSlotsEveryKeyIsRefused) {
  FlowTable t;
  EXPECT_EQ(t.find_or_insert(record_of(Key{}, 1)).outcome, Outcome::Refused);
  EXPECT_FALSE(t.create(0));
  EXPECT_FALSE(t.create(0x80000000u));
  EXPECT_EQ(t.find_or_insert(record_of(Key{}, 1)).outcome, Outcome::Refused);
}

TEST(FlowTable, EveryKeyFieldTellsKeysApart) {
  FlowTable t;
  ASSERT_TRUE(t.create(64));
  const Key base{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(t.find_or_insert(record_of(base, 1)).outcome, Outcome::Stored);
  for (size_t f = 0; f < base.size(); ++f) {
    Key k = base;
    k[f] ^= 0x80000000u;
    EXPECT_EQ(t.find_or_insert(record_of(k, 1)).outcome, Outcome::Stored) << "field " << f;
  }
  // counters and times are not part of the key
  FlowRecord same = record_of(base, 99);
  same.gmt_start = 5;
  same.pktcount = 7;
  EXPECT_EQ(t.find_or_insert(same).outcome, Outcome::Found);
  EXPECT_EQ(t.size(), 12u);
}

}  // namespace
