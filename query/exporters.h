// What dump files say about exporters, and no more. quorix_nf writes one
// exporter statistics line (EG) per exporter and interval: its source ID,
// version and datagram counts, but not its address. Transactions record no
// exporter at all, and the header's NL names only the exporter heard last.
// So per exporter the files hold datagrams received and sequence losses,
// keyed by source ID and version; the address is known only for an exporter
// that was alone in each interval it sent in (then the header's NL is its
// address). Bytes, packets or flows per exporter are not in the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "format/dump_records.h"

namespace query {

struct ExporterRow {
  uint32_t source_id = 0, version = 0;
  uint64_t intervals = 0;  // intervals with a line for this source ID and version
  uint64_t datagrams = 0;  // RC: export packets received
  int64_t lost = 0;        // DL + CL: missing by sequence, less late arrivals
  uint64_t late = 0, stale = 0;  // OO, OM
  // The address, when every interval of this row held only its line and
  // the headers' NL agree; else unknown.
  bool address_known = false;
  uint32_t address = 0;
};

class ExporterTally {
 public:
  // A run (interval) begins: its header's NL when present, and whether the
  // header is quorix_nf's (PR, written with NL); a header with NL and no PR
  // is qx_nf's, which writes no exporter lines.
  void begin_run(bool have_nl, uint32_t nl, bool have_pr);
  // An exporter statistics line of the current run.
  void add_line(const ExporterRecord& e);
  void end_run();
  void merge(const ExporterTally& other);

  // Rows by datagrams, largest first (ties by source ID, version); top 0
  // means all.
  std::vector<ExporterRow> rows(size_t top) const;
  uint64_t lines() const { return lines_; }
  uint64_t datagrams() const { return datagrams_; }
  // Intervals of qx_nf files: an exporter was heard but no line says how much.
  uint64_t classic_runs() const { return classic_runs_; }
  // Intervals where two lines had the same source ID and version (two
  // exporters the files cannot tell apart; their row adds them up).
  uint64_t shared_runs() const { return shared_runs_; }

 private:
  using Key = std::pair<uint32_t, uint32_t>;
  struct Acc {
    ExporterRow row;
    bool address_unknown = false, have_address = false;
  };
  struct Line {
    Key key;
    uint64_t datagrams;
    int64_t lost;
    uint64_t late, stale;
  };
  static void add_address(Acc* a, bool unknown, bool have, uint32_t address);

  std::map<Key, Acc> acc_;
  std::vector<Line> run_;
  bool in_run_ = false, run_nl_ = false;
  uint32_t run_address_ = 0;
  uint64_t lines_ = 0, datagrams_ = 0, classic_runs_ = 0, shared_runs_ = 0;
};

}  // namespace query
