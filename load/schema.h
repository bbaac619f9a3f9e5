// The tables' DDL, from the versioned files in schema/ (built into the
// program), with its placeholders filled in.
#pragma once

#include <string>
#include <vector>

namespace load {

struct SchemaOptions {
  std::string database = "quorix";
  std::string cluster;      // empty: plain tables; else local tables and Distributed ones over them
  bool replicated = false;  // ReplicatedMergeTree in place of MergeTree
  int version = 2;          // the statements of versions 1 to this one
};

// Version 2 adds transactions6 (the .v6 files) and the schema_version table.
inline constexpr int kSchemaVersion = 2;

// The statements of --init-schema, in order, comments removed: every
// version up to o.version, each one's tables before its Distributed ones.
std::vector<std::string> schema_statements(const SchemaOptions& o);

// The version a database was brought to, from the names of its tables
// (system.tables, one a line) and the highest row of its schema_version
// table (0 when it has none): 0 for no tables, 1 for the version-1 tables
// without a record.
int schema_version_found(const std::string& table_names, int recorded);

// True when name is a plain identifier (letters, digits, underscore, not
// starting with a digit): database and cluster names go into statements.
bool sql_identifier(const std::string& name);

}  // namespace load
