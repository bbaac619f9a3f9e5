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
};

inline constexpr int kSchemaVersion = 1;

// The statements of --init-schema, in order, comments removed.
std::vector<std::string> schema_statements(const SchemaOptions& o);

// True when name is a plain identifier (letters, digits, underscore, not
// starting with a digit): database and cluster names go into statements.
bool sql_identifier(const std::string& name);

}  // namespace load
