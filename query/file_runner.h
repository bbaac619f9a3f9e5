// Which dump files a query reads, in which order, and the reading itself:
// files are decoded in parallel, one file per thread (a file's lines depend
// on each other), and their output leaves in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/dump_options.h"
#include "query/exporters.h"
#include "query/summary.h"

namespace query {

// Reads the files on up to `threads` threads, each through a FileJob, and
// writes their output to standard output in file order; damage and read
// errors go to standard error after the lines before them. Summaries are
// merged into *total and exporter lines into *tally when given. Returns 0,
// or 1 when a file could not be read whole.
int run_files(const std::vector<std::string>& files, const QueryOptions& opts, unsigned threads,
              Summary* total, ExporterTally* tally);

struct NamedFile {
  uint32_t time;  // the time in the name: the end of the dump
  std::string path;
};

// Every final log below dir (with ipv6: every .v6 file), in time order of
// the names (ties by path). False with *error when dir cannot be read.
bool collect_dir(const std::string& dir, bool ipv6, std::vector<NamedFile>* out, std::string* error);

// The files that can hold lines of [from, to): a name's time is its dump's
// end, so a file is needed from the first that ends at or after from up to
// and including the first that ends at or after to.
void window_files(std::vector<NamedFile>* files, const QueryOptions& o);

// False for a final log (either series) whose name puts it outside the
// window; true for any other name.
bool named_in_window(const std::string& path, const QueryOptions& o);

// The inputs in order: named files as given ("-" is standard input);
// directories as their final logs in time order. Files with a time in their
// name outside the window are left out. A directory that cannot be read adds
// its message to *errors and nothing to the list.
std::vector<std::string> list_inputs(const DumpCommand& cmd, std::vector<std::string>* errors);

}  // namespace query
