// What qx_dump does once its command line is read: a query over files (the
// lines, a summary, a traffic picture or a report), a followed directory, or
// the picture of a baseline data file. Each returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "query/baseline_file.h"
#include "query/dump_options.h"
#include "query/plot.h"

namespace query {

// A baseline data file and, when conf is given, the configuration whose
// folds give the alert band; false after a message when either cannot be
// read.
bool load_baseline(const char* data, const char* conf, BaselineWeek* week, BaselineFolds* folds);

// --plot baseline: one baseline data file, optionally the configuration
// whose folds give the alert band, drawn into out.
int plot_baseline(const char* data, const char* conf, const char* out);

// The files of the command: their lines on standard output, or a summary,
// or with --plot/--report the picture or page written to -o. week and folds
// are the baseline band (read when --baseline was given).
int run_query(DumpCommand& cmd, const BaselineWeek& week, const BaselineFolds& folds);

// --follow: prints each final log published in the directory from now on
// (with --v6 each .v6 file), or its --top table, as soon as it is there;
// runs until interrupted. Returns only on an error.
int run_follow(DumpCommand& cmd);

// The report's window: as asked, else as found in the files.
std::string window_text(const QueryOptions& o, const std::vector<IntervalPoint>& pts, bool utc);

}  // namespace query
