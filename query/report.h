// The operator's report: one self-contained HTML page (inline SVG and CSS,
// no scripts, fonts or requests elsewhere) with the traffic pictures, the
// weekly baseline, the top-10 tables with shares, exporter statistics and
// the alerts and rule switches of a window. ReportData gathers what the page
// needs while the files are read; partial gatherings (one per thread)
// merge into the same result in any order, save the order of events, which
// the page sorts by time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/dump_records.h"
#include "query/exporters.h"
#include "query/flow.h"
#include "query/summary.h"

namespace query {

struct ReportEvent {
  uint32_t time = 0;
  bool known_time = true;
  std::string kind;    // "transactions high", "bytes low", "rule switch"
  std::string detail;  // values
};

class ReportData {
 public:
  ReportData();
  void add_header(const HeaderRecord& h, bool known_time, uint32_t time);
  void add_flow(const Flow& f);
  // The exporter statistics lines, tallied as --by exporter does (the
  // caller opens each run with its header and hands over the lines).
  ExporterTally* exporters() { return &exporters_; }
  void merge(const ReportData& other);

  // The four ranked tables: sources, destinations, ports (either side),
  // protocols.
  const Summary& sources() const { return *src_; }
  const Summary& destinations() const { return *dst_; }
  const Summary& ports() const { return *port_; }
  const Summary& protocols() const { return *proto_; }
  const ExporterTally& exporter_tally() const { return exporters_; }
  std::vector<ReportEvent> events() const;  // sorted by time
  double intervals() const { return intervals_; }
  // The headers' sums over all exporters (quorix_nf): export packets
  // received and lost by sequence.
  double export_packets() const { return export_packets_; }
  double export_lost() const { return export_lost_; }

 private:
  std::unique_ptr<Summary> src_, dst_, port_, proto_;
  ExporterTally exporters_;
  std::vector<ReportEvent> events_;
  double intervals_ = 0, export_packets_ = 0, export_lost_ = 0;
};

struct ReportPage {
  std::string title;
  std::string window;       // "2026-12-01 00:00 to 2026-12-31 00:00 (local time)"
  size_t files = 0;
  std::string traffic_svg;  // inline pictures (no XML declaration)
  std::string split_svg;
  std::string baseline_svg;  // empty without a baseline file
  std::string baseline_note;
  bool signed_ports = true;  // ports as the negative numbers they stand for
};

// Rows of the top tables: 10 each, ranked by bytes.
inline constexpr size_t kReportTop = 10;

std::string report_html(const ReportData& data, const ReportPage& page);

}  // namespace query
