// qx_dump: prints the lines of dump files (final or working logs) in clear,
// and answers questions about them: which transactions match a filter, in a
// time window, over a whole directory; top N and grouped sums.
//
// text (default): an aligned table a person reads (query/table_text.h). raw:
// every decoded line as it is, followed by a line feed unless it already ends
// in one (the header line does; an RC field inside it carries one more). csv: one row per line with a fixed column set (narrowed to the
// chosen line types with --type), after one row of column names. json: one
// JSON object per line (JSON Lines), present fields only. docs/dump-format.md
// describes the columns.
//
// Files are read as a stream in a window of fixed size, so memory does not
// grow with the input. Several files are decoded in parallel, one file per
// thread (a file's lines depend on each other), and printed in file order.
//
// Exit status: 0 when every file decoded; 1 when a file could not be opened
// or is cut short or damaged (the lines before the fault are still printed,
// the message names the file and the byte offset); 2 for a usage error, a
// malformed filter, a malformed client identifier, or a question the files
// cannot answer (--by exporter on files without exporter statistics lines).
//
// The parts live in query/: dump_options (the command line), file_runner
// (which files, in which order, on how many threads), dump_lines (one file's
// lines as table, raw, CSV or JSON, or into a summary, picture or report),
// summary_output (the group tables) and dump_run (what each command does).
#include <cstdio>
#include <string>

#include "query/baseline_file.h"
#include "query/dump_options.h"
#include "query/dump_run.h"

int main(int argc, char** argv) {
  using query::DumpCommand;
  DumpCommand cmd;
  std::string message;
  int status = query::parse_command_line(argc, argv, &cmd, &message);
  if (cmd.action == DumpCommand::Action::help) {
    fputs(query::kDumpUsage, stdout);
    return 0;
  }
  if (cmd.action == DumpCommand::Action::version) {
    printf("qx_dump %s (%s)\n", QX_DUMP_VERSION, QX_VERSION_DATE);
    return 0;
  }
  if (status != query::kGoOn) {
    fputs(message.c_str(), stderr);
    return status;
  }
  if (cmd.action == DumpCommand::Action::plot_baseline)
    return query::plot_baseline(cmd.inputs[0].c_str(), cmd.conf, cmd.out);
  // The baseline band behind the traffic picture, read before the rest of
  // the options is looked at.
  BaselineWeek week;
  query::BaselineFolds folds;
  if (cmd.baseline != nullptr && !query::load_baseline(cmd.baseline, cmd.conf, &week, &folds)) return 1;
  status = query::resolve_query(&cmd, &message);
  if (status != query::kGoOn) {
    fputs(message.c_str(), stderr);
    return status;
  }
  // Output leaves in large pieces; the runner flushes where order matters.
  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  if (cmd.action == DumpCommand::Action::follow) return query::run_follow(cmd);
  return query::run_query(cmd, week, folds);
}
