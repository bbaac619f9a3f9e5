#include "collector/exporter_records.h"

bool exporter_record(const SequenceStats& s, ExporterRecord* out) {
  if (s.recvCount == 0) return false;
  out->source_id = s.sourceId;
  out->version = s.version;
  out->received = s.recvCount;
  out->lost_before = s.lostBefore;
  out->lost_within = s.lostWithin;
  out->out_of_order = s.outOfOrder;
  out->stale = s.stale;
  out->first_seq = s.firstSeq;
  out->end_seq = s.endSeq;
  out->first_interval = s.firstInterval;
  out->record_count = s.recCount;
  return true;
}

std::string statistics_line(const SequenceStats& s) {
  ExporterRecord r;
  return exporter_record(s, &r) ? format_exporter(r) : std::string();
}

std::vector<ExporterRecord> take_exporter_records(V9State& st) {
  std::vector<ExporterRecord> records;
  if (!st.stats.kept) return records;
  for (const auto& e : st.exporters) {
    ExporterRecord r;
    if (exporter_record(e->sequence, &r)) records.push_back(r);
    e->sequence.next_interval();
  }
  return records;
}
