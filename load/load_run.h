// What qx_load does once its command line is read: --init-schema, then
// scanning the dump directories, loading what the state file does not list,
// and (without --once) waiting for the next final log or the rescan, until
// SIGTERM or SIGINT. Messages go to standard error, one line each.
#pragma once

#include "load/load_options.h"

namespace load {

// The exit status: 0 all loaded (or told to stop while watching); 1 a file
// set aside as undecodable, a directory unreadable, the state unwritable,
// or the schema not made.
int run_load(const LoadSettings& s);

}  // namespace load
