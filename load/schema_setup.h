// --init-schema against a server: creates what is missing of every schema
// version and records the newest, waiting out a server that is down.
#pragma once

#include <functional>
#include <string>

#include "load/clickhouse.h"
#include "load/schema.h"

namespace load {

// wait(ms) sleeps up to ms, false when the program is to stop; log(text)
// writes one message line. 0 when the schema is present, 1 when the
// server refused a statement or a stop came first.
int init_schema(ClickHouse* ch, const SchemaOptions& so, const std::function<bool(int ms)>& wait,
                const std::function<void(const std::string&)>& log, int retry_max_ms);

}  // namespace load
