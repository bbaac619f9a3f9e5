// --init-schema's statements: each version's tables, the upgrade path (the
// later version's statements are the earlier ones and more, all harmless to
// run again), the cluster and replicated forms, and how a database's
// version is told from its tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/schema.h"

namespace {

using load::SchemaOptions;

std::vector<std::string> statements(int version, const std::string& cluster = "", bool replicated = false) {
  SchemaOptions o;
  o.database = "qdb";
  o.version = version;
  o.cluster = cluster;
  o.replicated = replicated;
  return load::schema_statements(o);
}

bool any_has(const std::vector<std::string>& sts, const std::string& text) {
  for (const std::string& s : sts)
    if (s.find(text) != std::string::npos) return true;
  return false;
}

TEST(SchemaStatements, EachVersionAddsToTheOneBefore) {
  const std::vector<std::string> v1 = statements(1), v2 = statements(2);
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(v1.front(), "CREATE DATABASE IF NOT EXISTS qdb");
  for (const char* t : {"qdb.transactions (", "qdb.exporter_stats (", "qdb.intervals ("}) EXPECT_TRUE(any_has(v1, t)) << t;
  EXPECT_FALSE(any_has(v1, "transactions6"));
  EXPECT_FALSE(any_has(v1, "schema_version"));
  // Upgrading a version-1 database runs all of version 2: the first
  // version's statements unchanged, then the new tables.
  ASSERT_GT(v2.size(), v1.size());
  EXPECT_TRUE(std::equal(v1.begin(), v1.end(), v2.begin()));
  EXPECT_TRUE(any_has(v2, "qdb.transactions6 ("));
  EXPECT_TRUE(any_has(v2, "qdb.schema_version ("));
  EXPECT_EQ(statements(load::kSchemaVersion + 1), v2) << "no version beyond the newest";
  for (const std::string& s : v2) {
    SCOPED_TRACE(s);
    // Run again on every start with --init-schema: each must be a no-op then.
    EXPECT_NE(s.find("IF NOT EXISTS"), std::string::npos);
    EXPECT_EQ(s.find("${"), std::string::npos);
    EXPECT_EQ(s.find("--"), std::string::npos);
    EXPECT_EQ(s.find(';'), std::string::npos);
    EXPECT_EQ(s.find("Replicated"), std::string::npos);
    EXPECT_EQ(s.find("_local"), std::string::npos);
  }
}

TEST(SchemaStatements, ClusterAndReplicatedForms) {
  const std::vector<std::string> sts = statements(2, "two", true);
  // Local tables first, then the Distributed ones of the plain names over them.
  EXPECT_TRUE(any_has(sts, "qdb.transactions_local ("));
  EXPECT_TRUE(any_has(sts, "qdb.transactions6_local ("));
  EXPECT_TRUE(any_has(sts, "ReplicatedMergeTree('/clickhouse/tables/{shard}/qdb/transactions_local', '{replica}')"));
  size_t local = sts.size(), dist = sts.size();
  for (size_t i = 0; i < sts.size(); ++i) {
    if (sts[i].find("qdb.transactions_local (") != std::string::npos) local = i;
    if (sts[i].find("qdb.transactions ") != std::string::npos && sts[i].find("Distributed(two") != std::string::npos)
      dist = i;
  }
  ASSERT_LT(dist, sts.size());
  EXPECT_LT(local, dist);
  // Replicated without a cluster: the plain names in the path.
  EXPECT_TRUE(any_has(statements(1, "", true),
                      "ReplicatedMergeTree('/clickhouse/tables/{shard}/qdb/transactions', '{replica}')"));
  EXPECT_FALSE(any_has(statements(2), "Distributed"));
}

TEST(SchemaVersionFound, FromTheTablesAndTheRecord) {
  struct Case {
    const char* tables;
    int recorded, version;
  } cases[] = {
      {"", 0, 0},
      {"other\n", 0, 0},
      {"exporter_stats\nintervals\ntransactions\n", 0, 1},
      {"transactions_local\n", 0, 1},
      {"transactions", 0, 1},  // the last name without its line feed
      {"schema_version\ntransactions\ntransactions6\n", 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(load::schema_version_found(c.tables, c.recorded), c.version) << c.tables;
}

TEST(SqlIdentifier, OnlyPlainNames) {
  for (const char* ok : {"quorix", "_q1", "Q_2"}) EXPECT_TRUE(load::sql_identifier(ok)) << ok;
  for (const char* bad : {"", "1q", "x;drop", "a-b", "a b", "a.b"}) EXPECT_FALSE(load::sql_identifier(bad)) << bad;
}

}  // namespace
