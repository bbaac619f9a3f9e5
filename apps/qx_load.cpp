// qx_load: loads the final logs of dump directories into ClickHouse, every
// file exactly once, oldest first, and keeps watching for new ones.
//
// The dump directory is the queue: a file stays there until loaded, and the
// state file says which files are in. Credentials come from a file or the
// environment, never the command line (where every user could read them).
//
// Exit status (--once, --init-schema alone): 0 all loaded; 1 a file set
// aside as undecodable, a directory unreadable, or the state unwritable;
// 2 usage error. Watching ends on SIGTERM or SIGINT with status 0.
//
// The parts live in load/: load_options (the command line), load_run (the
// scans, the waits and the signals that end them), schema_setup
// (--init-schema), state_file (what is loaded), dir_watch (which files are
// there), loader and clickhouse (the inserts), dump_rows (the rows of a
// file) and stats (counters and lag).
#include <cstdio>
#include <string>

#include "load/load_options.h"
#include "load/load_run.h"

int main(int argc, char** argv) {
  load::LoadSettings settings;
  std::string message;
  const int status = load::parse_load_command_line(argc, argv, &settings, &message);
  if (settings.action == load::LoadSettings::Action::help) {
    fputs(load::kLoadUsage, stdout);
    return 0;
  }
  if (settings.action == load::LoadSettings::Action::version) {
    printf("qx_load %s (%s)\n", QX_LOAD_VERSION, QX_VERSION_DATE);
    return 0;
  }
  if (status != load::kGoOn) {
    fputs(message.c_str(), stderr);
    return status;
  }
  return load::run_load(settings);
}
