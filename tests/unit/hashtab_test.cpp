// The generic table: slot sequence, probe distances, full table, rebuild,
// and the transaction key functions.
#include "table/hashtab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "table/transaction_table.h"

namespace {

// Test items carry their own hash, so every slot can be aimed at.
struct Item {
  ub4 hash;
  int key;
  int drop = 0;  // non-zero: a rebuild leaves it out
};

ub4 item_hash(const void* p) { return static_cast<const Item*>(p)->hash; }
int item_compare(const void* a, const void* b) {
  return static_cast<const Item*>(a)->key == static_cast<const Item*>(b)->key ? 0 : 1;
}
int item_valid(const void* p) { return static_cast<const Item*>(p)->drop; }

struct Table {
  genhash_T g{item_hash, item_compare, item_valid, 0, nullptr};
  explicit Table(ub4 size) {
    g.tablesize = size;
    g.table = static_cast<void**>(calloc(size, sizeof(void*)));
  }
  ~Table() { free(g.table); }
  int slot_of(const Item* it) const {
    for (ub4 i = 0; i < g.tablesize; ++i)
      if (g.table[i] == it) return static_cast<int>(i);
    return -1;
  }
};

struct Step {
  ub4 hash;
  int key;
  int want_distance;  // -1: refused
  int want_slot;      // -1: not stored
};

struct Scenario {
  const char* name;
  ub4 size;
  std::vector<Step> steps;
};

TEST(HashTable, InsertAndLookupFollowTheSlotSequence) {
  const std::vector<Scenario> scenarios = {
      {"distinct slots", 4, {{0, 1, 0, 0}, {2, 2, 0, 2}, {7, 3, 0, 3}}},
      {"collisions step to the next slot",
       5,
       {{1, 1, 0, 1}, {1, 2, 1, 2}, {1, 3, 2, 3}, {2, 4, 2, 4}}},
      {"the last slot wraps to slot 0", 4, {{3, 1, 0, 3}, {3, 2, 1, 0}, {7, 3, 2, 1}}},
      {"a full table refuses a new key",
       3,
       {{0, 1, 0, 0}, {0, 2, 1, 1}, {0, 3, 2, 2}, {1, 4, -1, -1}, {2, 5, -1, -1}}},
      {"size 1 holds one key", 1, {{0x12345, 1, 0, 0}, {99, 2, -1, -1}}},
      {"hash taken modulo the size", 7, {{0xFFFFFFFF, 1, 0, 3}, {3, 2, 1, 4}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Table t(sc.size);
    std::vector<Item> items;
    items.reserve(sc.steps.size());
    for (const Step& s : sc.steps) {
      items.push_back(Item{s.hash, s.key});
      Item* it = &items.back();
      void* displaced = reinterpret_cast<void*>(1);
      EXPECT_EQ(insert_into_hash(&t.g, it, &displaced), s.want_distance) << "key " << s.key;
      EXPECT_EQ(displaced, nullptr);
      EXPECT_EQ(t.slot_of(it), s.want_slot) << "key " << s.key;
      // A stored key is found at the distance its insert reported.
      void* found = nullptr;
      EXPECT_EQ(get_from_hash(&t.g, it, &found), s.want_distance);
      EXPECT_EQ(found, s.want_distance >= 0 ? it : nullptr);
    }
  }
}

TEST(HashTable, EqualKeyIsReplacedInPlace) {
  Table t(4);
  Item a{3, 1}, b{3, 2}, a2{3, 1};
  ASSERT_EQ(insert_into_hash(&t.g, &a, nullptr), 0);
  ASSERT_EQ(insert_into_hash(&t.g, &b, nullptr), 1);
  void* displaced = nullptr;
  EXPECT_EQ(insert_into_hash(&t.g, &a2, &displaced), 0);
  EXPECT_EQ(displaced, &a);
  EXPECT_EQ(t.g.table[3], &a2);
  // In a full table the stored key is still found and still replaced.
  Table one(1);
  Item x{5, 1}, y{5, 2}, x2{5, 1};
  ASSERT_EQ(insert_into_hash(&one.g, &x, nullptr), 0);
  EXPECT_EQ(insert_into_hash(&one.g, &y, nullptr), -1);
  void* found = nullptr;
  EXPECT_EQ(get_from_hash(&one.g, &y, &found), -1);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(insert_into_hash(&one.g, &x2, &displaced), 0);
  EXPECT_EQ(displaced, &x);
}

TEST(HashTable, InvalidTablesFail) {
  Item a{0, 1};
  void* r = reinterpret_cast<void*>(1);
  EXPECT_EQ(insert_into_hash(nullptr, &a, &r), -1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(get_from_hash(nullptr, &a, &r), -1);
  EXPECT_EQ(rebuild_hash(nullptr, 4), -1);

  genhash_T zero{item_hash, item_compare, item_valid, 0, nullptr};
  EXPECT_EQ(insert_into_hash(&zero, &a, &r), -1);
  EXPECT_EQ(get_from_hash(&zero, &a, &r), -1);
  EXPECT_EQ(rebuild_hash(&zero, 4), -1);
  EXPECT_EQ(zero.table, nullptr);

  // A size that is not positive as a signed number is no size at all.
  genhash_T huge{item_hash, item_compare, item_valid, 0x80000000u, nullptr};
  EXPECT_EQ(insert_into_hash(&huge, &a, &r), -1);
  EXPECT_EQ(huge.table, nullptr);
}

TEST(HashTable, SlotsAreMadeOnFirstInsertButNeverByLookup) {
  genhash_T g{item_hash, item_compare, item_valid, 8, nullptr};
  Item a{9, 1};
  void* r = nullptr;
  EXPECT_EQ(get_from_hash(&g, &a, &r), -1);
  EXPECT_EQ(g.table, nullptr);
  EXPECT_EQ(rebuild_hash(&g, 16), 0);
  EXPECT_EQ(g.tablesize, 8u);
  EXPECT_EQ(insert_into_hash(&g, &a, &r), 0);
  ASSERT_NE(g.table, nullptr);
  EXPECT_EQ(g.table[1], &a);
  free(g.table);
}

TEST(HashTable, RebuildRehashesKeepsValidItemsAndRestoresOnFailure) {
  Table t(4);
  Item a{1, 1}, b{1, 2}, c{1, 3, 1}, d{6, 4};
  for (Item* it : {&a, &b, &c, &d}) ASSERT_GE(insert_into_hash(&t.g, it, nullptr), 0);
  // Into 8 slots: a->1, b->2 (distance 1), c dropped, d->6.
  EXPECT_EQ(rebuild_hash(&t.g, 8), 1);
  EXPECT_EQ(t.g.tablesize, 8u);
  EXPECT_EQ(t.slot_of(&a), 1);
  EXPECT_EQ(t.slot_of(&b), 2);
  EXPECT_EQ(t.slot_of(&c), -1);
  EXPECT_EQ(t.slot_of(&d), 6);

  // A size below 1 keeps the size.
  EXPECT_EQ(rebuild_hash(&t.g, 0), 1);
  EXPECT_EQ(t.g.tablesize, 8u);

  // Three items cannot go into two slots: the old table stays as it was.
  void** before = t.g.table;
  EXPECT_EQ(rebuild_hash(&t.g, 2), -1);
  EXPECT_EQ(t.g.table, before);
  EXPECT_EQ(t.g.tablesize, 8u);
  void* found = nullptr;
  EXPECT_EQ(get_from_hash(&t.g, &b, &found), 1);
  EXPECT_EQ(found, &b);
}

transfer_S key_only() { return transfer_S{}; }

TEST(TransactionKey, HashExamples) {
  struct Case {
    const char* name;
    void (*set)(transfer_S&);
    ub4 want;
  };
  const Case cases[] = {
      {"all zero", [](transfer_S&) {}, 0},
      {"typsvc 1", [](transfer_S& t) { t.typsvc = 1; }, 0x02424A49},
      {"source 1", [](transfer_S& t) { t.source = 1; }, 0x4B424A49},
      {"value fields take no part",
       [](transfer_S& t) {
         t.gmt_start = 5;
         t.gmt_end = 9;
         t.bytecount = 1e9;
         t.pktcount = 3;
         t.flowcount = 7;
       },
       0},
  };
  for (const Case& c : cases) {
    transfer_S t = key_only();
    c.set(t);
    EXPECT_EQ(trans_hash(&t), c.want) << c.name;
  }
}

TEST(TransactionKey, CompareLooksAtTheElevenKeyFieldsOnly) {
  transfer_S a = key_only(), b = key_only();
  a.source = 0x0A000001;
  b.source = 0x0A000001;
  b.gmt_start = 100;
  b.gmt_end = 200;
  b.bytecount = 5;
  b.flowcount = 2;
  EXPECT_EQ(trans_compare(&a, &b), 0);
  EXPECT_EQ(trans_hash(&a), trans_hash(&b));
  // Each key field on its own makes a difference, seen from either side.
  uint32_t transfer_S::*fields[] = {
      &transfer_S::source,  &transfer_S::dest,    &transfer_S::sourceport, &transfer_S::destport,
      &transfer_S::proto,   &transfer_S::nexthop, &transfer_S::snmpin,     &transfer_S::snmpout,
      &transfer_S::asnsrc,  &transfer_S::asndst,  &transfer_S::typsvc};
  for (auto f : fields) {
    transfer_S c = a;
    c.*f ^= 0x100;
    EXPECT_EQ(trans_compare(&a, &c), -1);
    EXPECT_EQ(trans_compare(&c, &a), -1);
  }
  EXPECT_EQ(trans_checkvalid(&a), 0);
}

}  // namespace
