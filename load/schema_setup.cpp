#include "load/schema_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/clock.h"

namespace load {

namespace {

using WaitFn = std::function<bool(int ms)>;
using LogFn = std::function<void(const std::string&)>;

// Runs sql, waiting and retrying as loading does while the server cannot
// be reached or fails (HTTP 5xx: ZooKeeper unreachable, a shard down);
// false when it refuses the statement itself (4xx: syntax, rights, which a
// retry will not mend) or a stop signal came.
bool run_statement(ClickHouse* ch, const std::string& sql, const WaitFn& wait, const LogFn& log, int retry_max_ms,
                   Reply* out) {
  int delay = 500;
  int64_t said = -1;
  uint64_t attempts = 0;
  for (;;) {
    *out = ch->query(sql);
    if (out->ok()) {
      if (said >= 0)
        log("ClickHouse at " + ch->shown_url() + " answers again after " + std::to_string(attempts) +
            " failed attempt(s)");
      return true;
    }
    if (out->reached && out->status < 500) {
      log("--init-schema: the server refused: " + out->summary());
      return false;
    }
    ++attempts;
    int64_t now = qx_clock::now().sec;
    if (said < 0 || now - said >= 600) {
      log("waiting for ClickHouse at " + ch->shown_url() + " to create the schema: " + out->summary() +
          (said < 0 ? "; retrying" : " (still, " + std::to_string(attempts) + " attempts)"));
      said = now;
    }
    if (!wait(delay)) return false;
    delay = std::min(delay * 2, retry_max_ms);
  }
}

}  // namespace

// A database of an earlier version gets the later tables beside its own.
int init_schema(ClickHouse* ch, const SchemaOptions& so, const WaitFn& wait, const LogFn& log, int retry_max_ms) {
  auto run = [&](const std::string& sql, Reply* r) { return run_statement(ch, sql, wait, log, retry_max_ms, r); };
  Reply r;
  if (!run("SELECT name FROM system.tables WHERE database = " + sql_quote(so.database) + " FORMAT TSV", &r))
    return 1;
  const std::string tables = r.body;
  int recorded = 0;
  if (("\n" + tables).find("\nschema_version\n") != std::string::npos) {
    if (!run("SELECT max(version) FROM " + so.database + ".schema_version", &r)) return 1;
    recorded = atoi(r.body.c_str());
  }
  const int before = schema_version_found(tables, recorded);
  for (const std::string& st : schema_statements(so))
    if (!run(st, &r)) return 1;
  if (before < kSchemaVersion &&
      !run("INSERT INTO " + so.database + ".schema_version (version, applied) VALUES (" +
               std::to_string(kSchemaVersion) + ", now())",
           &r))
    return 1;
  log("schema version " + std::to_string(kSchemaVersion) + " present in database " + so.database +
      (so.cluster.empty() ? "" : " (cluster " + so.cluster + ")") + (so.replicated ? ", replicated" : "") +
      (before > 0 && before < kSchemaVersion ? ", upgraded from version " + std::to_string(before) : ""));
  return 0;
}

}  // namespace load
