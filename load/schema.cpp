/*
 * Builds the DDL statements for --init-schema from the generated SQL text of each version up to
 * the one asked for. Each text gets its engine, database, suffix and cluster placeholders filled,
 * loses its "--" comments and is split at semicolons. It also infers a database's version from its
 * table names when no version is recorded, and checks that names are plain identifiers before they
 * go into statements.
 */
#include "load/schema.h"

#include <cctype>

namespace load {

// Generated from schema/v*/*.sql at build time.
extern const char kSchemaV1Database[];
extern const char kSchemaV1Tables[];
extern const char kSchemaV1Distributed[];
extern const char kSchemaV2Database[];
extern const char kSchemaV2Tables[];
extern const char kSchemaV2Distributed[];

namespace {

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  // p moves past the inserted text, so a replacement that contains the placeholder is not replaced
  // again.
  for (size_t p = 0; (p = s->find(from, p)) != std::string::npos; p += to.size()) s->replace(p, from.size(), to);
}

// Fills ${ENGINE(table)} with the engine for that table.
void fill_engines(std::string* s, const SchemaOptions& o) {
  const std::string open = "${ENGINE(";
  // Each pass searches from the start again. An opening with no ")}" after it ends the loop and
  // stays in the text.
  for (size_t p; (p = s->find(open)) != std::string::npos;) {
    size_t close = s->find(")}", p);
    if (close == std::string::npos) break;
    std::string table = s->substr(p + open.size(), close - p - open.size());
    std::string engine = "MergeTree()";
    // The path ends in the table name, plus _local when a cluster is set: database quorix, table
    // transactions, cluster c gives '/clickhouse/tables/{shard}/quorix/transactions_local'.
    if (o.replicated)
      engine = "ReplicatedMergeTree('/clickhouse/tables/{shard}/" + o.database + "/" + table +
               (o.cluster.empty() ? "" : "_local") + "', '{replica}')";
    s->replace(p, close + 2 - p, engine);
  }
}

// Everything from "--" to the end of each line goes first, even inside quotes. Pieces between
// semicolons that hold only blanks are dropped, so text after the last ';' adds nothing.
void split(const std::string& text, std::vector<std::string>* out) {
  std::string body;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    size_t dash = line.find("--");
    if (dash != std::string::npos) line.erase(dash);
    body += line + "\n";
  }
  size_t start = 0;
  for (;;) {
    size_t semi = body.find(';', start);
    std::string st = body.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    size_t a = st.find_first_not_of(" \n\t"), b = st.find_last_not_of(" \n\t");
    if (a != std::string::npos) out->push_back(st.substr(a, b - a + 1));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

}  // namespace

bool sql_identifier(const std::string& name) {
  if (name.empty() || isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::vector<std::string> schema_statements(const SchemaOptions& o) {
  std::vector<std::string> out;
  struct Version {
    const char* database;
    const char* tables;
    const char* distributed;
  };
  const Version versions[] = {{kSchemaV1Database, kSchemaV1Tables, kSchemaV1Distributed},
                              {kSchemaV2Database, kSchemaV2Tables, kSchemaV2Distributed}};
  std::vector<std::string> files;
  // Capped at kSchemaVersion, so a larger o.version cannot index past versions. Distributed text
  // is taken only when a cluster is set.
  for (int v = 1; v <= o.version && v <= kSchemaVersion; ++v) {
    const Version& ver = versions[v - 1];
    files.push_back(ver.database);
    files.push_back(ver.tables);
    if (!o.cluster.empty()) files.push_back(ver.distributed);
  }
  // text is a copy, so the generated arrays are left unchanged.
  for (std::string text : files) {
    fill_engines(&text, o);
    replace_all(&text, "${DB}", o.database);
    replace_all(&text, "${SUFFIX}", o.cluster.empty() ? "" : "_local");
    replace_all(&text, "${CLUSTER}", o.cluster);
    split(text, &out);
  }
  return out;
}

int schema_version_found(const std::string& table_names, int recorded) {
  // A recorded version wins. Otherwise a line "transactions_local" in the names gives 1, and no
  // such line gives 0.
  if (recorded > 0) return recorded;
  bool any = false;
  for (size_t p = 0; p < table_names.size();) {
    size_t nl = table_names.find('\n', p);
    std::string name = table_names.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    p = nl == std::string::npos ? table_names.size() : nl + 1;
    // transactions or transactions_local: the first version's tables
    if (name == "transactions" || name == "transactions_local") any = true;
  }
  return any ? 1 : 0;
}

}  // namespace load
