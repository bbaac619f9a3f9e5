// qx_load's command line: getopt_long over the options into one settings
// struct, then the checks of what they mean together, the password file and
// the client identifier. Returns texts rather than printing them, so the
// program decides where they go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "load/clickhouse.h"
#include "load/loader.h"
#include "load/schema.h"

namespace load {

// What the command line asks for.
struct LoadSettings {
  enum class Action { load, help, version };
  Action action = Action::load;
  ServerOptions server;
  SchemaOptions schema;
  LoaderOptions loader;
  std::vector<std::string> dirs;
  std::string state_path, stats_path;
  bool init_schema = false;  // --init-schema (alone: create and exit)
  bool once = false;
  uint64_t rescan_s = 60;

  LoadSettings() { loader.batch_files = 100; }
};

// Returned by parse_load_command_line when the program goes on.
constexpr int kGoOn = -1;

// kGoOn, or the exit status with *message for standard error (2 for a
// usage error, 1 when the password file cannot be read). help and version
// are actions (the caller prints them).
int parse_load_command_line(int argc, char** argv, LoadSettings* s, std::string* message);

// The help text.
extern const char kLoadUsage[];

}  // namespace load
