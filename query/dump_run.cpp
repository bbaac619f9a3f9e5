/*
 * Carries out qx_dump's actions once the command line has been read. run_query lists the inputs
 * and hooks an optional summary, exporter tally, per-file interval lists and report data into
 * QueryOptions. It then drives run_files and afterwards prints the tables or writes the SVG or
 * HTML page to -o. run_follow loops over the files a DirFollower hands back, treating each one as
 * a one-file query. plot_baseline draws a baseline data file on its own. Standard output is
 * flushed and checked at the end, so a failed write becomes exit status 1 even though put_out
 * itself ignores errors.
 */
#include "query/dump_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "format/dump_reader.h"
#include "query/dump_lines.h"
#include "query/exporters.h"
#include "query/file_runner.h"
#include "query/follow.h"
#include "query/report.h"
#include "query/summary.h"
#include "query/summary_output.h"

namespace query {

namespace {

// Writes a picture whole, or reports why not.
int write_picture(const char* path, const std::string& svg) {
  FILE* fp = fopen(path, "wb");
  if (fp == nullptr) {
    fprintf(stderr, "qx_dump: %s: %s\n", path, strerror(errno));
    return 1;
  }
  bool ok = fwrite(svg.data(), 1, svg.size(), fp) == svg.size();
  // errno is saved before fclose can change it; a close failure replaces it only when the write
  // had succeeded, so the first failure is the one reported.
  int saved = errno;
  if (fclose(fp) != 0 && ok) ok = false, saved = errno;
  if (!ok) {
    fprintf(stderr, "qx_dump: %s: %s\n", path, strerror(saved));
    return 1;
  }
  return 0;
}

void put_out(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

// A table's notes and refusals go to standard error after the table.
int print_exporters(const ExporterTally& t, const QueryOptions& o) {
  std::string out, err;
  int status = exporter_table(t, o, &out, &err);
  put_out(out);
  if (!err.empty()) {
    // Flushing first keeps the table ahead of its notes when both streams go to the same terminal.
    fflush(stdout);
    fputs(err.c_str(), stderr);
  }
  return status;
}

// A picture of the .v6 series says so in its title.
bool all_ipv6(const std::vector<std::string>& files) {
  // An empty list gives false, so with no files the picture keeps its default title.
  return !files.empty() && std::all_of(files.begin(), files.end(), [](const std::string& f) {
    return dump_final_log6_name(f, nullptr);
  });
}

}  // namespace

bool load_baseline(const char* data, const char* conf, BaselineWeek* week, BaselineFolds* folds) {
  if (!read_baseline_week(data, week)) {
    fprintf(stderr, "qx_dump: %s: %s\n", data, strerror(errno));
    return false;
  }
  if (conf != nullptr && !read_baseline_folds(conf, folds)) {
    fprintf(stderr, "qx_dump: %s: %s\n", conf, strerror(errno));
    return false;
  }
  // These two notes only warn; the load still succeeds.
  if (week->skipped_lines > 0)
    fprintf(stderr, "qx_dump: %s: %d line(s) that are not baseline data ignored\n", data, week->skipped_lines);
  if (week->hours_named < 168)
    fprintf(stderr, "qx_dump: %s: data for %d of the 168 hours of the week; the others are drawn without a baseline\n",
            data, week->hours_named);
  return true;
}

int plot_baseline(const char* data, const char* conf, const char* out) {
  BaselineWeek week;
  BaselineFolds folds;
  if (!load_baseline(data, conf, &week, &folds)) return 1;
  std::string title = std::string("quorix baseline: ") + data;
  return write_picture(out, baseline_svg(week, conf != nullptr ? &folds : nullptr, title));
}

// The report's window: as asked, else as found in the files.
std::string window_text(const QueryOptions& o, const std::vector<IntervalPoint>& pts, bool utc) {
  auto text = [utc](uint32_t t) {
    time_t tt = t;
    struct tm tm;
    if (utc) gmtime_r(&tt, &tm);
    else localtime_r(&tt, &tm);
    char b[40];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return std::string(b);
  };
  // run_query sorts pts by time, so front is the earliest start. For the end, the last point's own
  // end counts: a last point at time 1000 with end 1300 gives 1300.
  uint32_t a = o.have_from ? o.from : pts.empty() ? 0 : pts.front().time;
  uint32_t b = o.have_to ? o.to : pts.empty() ? 0 : std::max(pts.back().time, pts.back().end);
  // When exactly one bound was given and no intervals were found, the other side is printed as
  // time 0.
  if (!o.have_from && !o.have_to && pts.empty()) return "no intervals";
  return text(a) + " to " + text(b) + (utc ? " UTC" : " (local time)");
}

int run_follow(DumpCommand& cmd) {
  QueryOptions& opts = cmd.query;
  const char* dir = cmd.follow_dir;
  // Computed once, before the loop, so every file's CSV lines share one column set and one
  // heading.
  opts.columns = csv_columns(opts.types);
  DirFollower follower;
  std::string error;
  if (!follower.start(dir, cmd.ipv6_files, &error)) {
    fprintf(stderr, "qx_dump: %s\n", error.c_str());
    return 1;
  }
  // The heading is printed once for the whole follow, not once per file; tables have no CSV
  // heading here.
  if (opts.format == Format::csv && !opts.summary && !opts.by_exporter) {
    put_out(csv_heading(opts.columns));
    fflush(stdout);
  }
  // Said once the watch is set: every file published from here on is shown.
  fprintf(stderr, "qx_dump: following %s\n", dir);
  // The rescan behind inotify, for names it did not report.
  constexpr int kRescanMs = 5000;
  for (;;) {
    std::vector<std::string> files;
    if (!follower.next(kRescanMs, &files, &error)) {
      fprintf(stderr, "qx_dump: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& f : files) {
      if (!named_in_window(f, opts)) continue;
      std::unique_ptr<Summary> summary;
      // A fresh summary and tally for each file, so each table covers only that one file.
      if (opts.summary) summary = std::make_unique<Summary>(opts.fields, opts.either_side);
      ExporterTally exporters;
      run_files({f}, opts, 1, summary.get(), opts.by_exporter ? &exporters : nullptr);
      // which file a table is of, as tail -f names its files
      if ((summary || opts.by_exporter) && opts.format == Format::text) printf("==> %s <==\n", f.c_str());
      if (summary) put_out(summary_text(*summary, opts, cmd.by_name));
      if (opts.by_exporter) print_exporters(exporters, opts);
      // A failed write to standard output, such as a closed pipe, is one way out of the loop; a
      // follower error is the other.
      if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("qx_dump: standard output");
        return 1;
      }
    }
  }
}

int run_query(DumpCommand& cmd, const BaselineWeek& week, const BaselineFolds& folds) {
  QueryOptions& opts = cmd.query;
  int status = 0;
  std::vector<std::string> errors;
  std::vector<std::string> files = list_inputs(cmd, &errors);
  for (const std::string& e : errors) fprintf(stderr, "qx_dump: %s\n", e.c_str());
  if (!errors.empty()) status = 1;
  opts.columns = csv_columns(opts.types);

  const bool picture = cmd.plot || cmd.report;
  // One list per input file, filled during run_files and merged below into one time-sorted series.
  std::vector<std::vector<IntervalPoint>> points(files.size());
  if (picture) opts.plot = &points;
  ReportData report_data;
  if (cmd.report) opts.report = &report_data;
  if (opts.format == Format::csv && !opts.summary && !opts.by_exporter && !cmd.plot)
    put_out(csv_heading(opts.columns));
  // Column names head the text output only when plain transaction lines are printed.
  opts.heading = opts.format == Format::text && !opts.summary && !opts.by_exporter && !cmd.plot &&
                 (opts.types & t_transaction) != 0;
  std::unique_ptr<Summary> summary;
  if (opts.summary) summary = std::make_unique<Summary>(opts.fields, opts.either_side);
  // Standard input is read by the calling thread only, like any other file.
  ExporterTally exporters;
  if (run_files(files, opts, cmd.threads, summary.get(), opts.by_exporter ? &exporters : nullptr) != 0)
    status = 1;
  if (summary) put_out(summary_text(*summary, opts, cmd.by_name));
  // A refused exporter table raises the status to 2, over a 1 from file errors.
  if (opts.by_exporter && print_exporters(exporters, opts) != 0) status = 2;
  if (picture) {
    std::vector<IntervalPoint> all;
    for (auto& v : points) all.insert(all.end(), v.begin(), v.end());
    // stable_sort keeps points with equal times in input-file order.
    std::stable_sort(all.begin(), all.end(),
                     [](const IntervalPoint& a, const IntervalPoint& b) { return a.time < b.time; });
    const bool ipv6 = all_ipv6(files);
    TrafficOptions to;
    if (ipv6) to.title = "quorix IPv6 traffic";
    to.baseline = cmd.baseline != nullptr ? &week : nullptr;
    to.folds = cmd.conf != nullptr ? &folds : nullptr;
    to.split_proto = cmd.split_proto;
    to.utc = opts.utc;
    if (cmd.report) {
      ReportPage page;
      page.title = ipv6 ? "quorix IPv6 traffic report" : "quorix traffic report";
      page.window = window_text(opts, all, opts.utc);
      page.files = files.size();
      // The report embeds two traffic pictures in the page, so they are not drawn standalone. The
      // second always splits by protocol, whatever --split asked.
      to.standalone = false;
      to.title = "rates over the window";
      page.traffic_svg = traffic_svg(all, to);
      to.split_proto = true;
      to.title = "rates by protocol";
      page.split_svg = traffic_svg(all, to);
      if (cmd.baseline != nullptr) {
        std::string svg = baseline_svg(week, cmd.conf != nullptr ? &folds : nullptr,
                                       std::string("weekly baseline: ") + cmd.baseline);
        // Everything before the svg element is cut so the picture can sit inside the HTML page.
        page.baseline_svg = svg.substr(svg.find("<svg"));
      }
      // A failed page write returns 1, replacing any earlier status.
      if (write_picture(cmd.out, report_html(report_data, page)) != 0) return 1;
    } else if (write_picture(cmd.out, traffic_svg(all, to)) != 0) {
      return 1;
    }
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("qx_dump: standard output");
    return 1;
  }
  return status;
}

}  // namespace query
