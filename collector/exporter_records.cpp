#include "collector/exporter_records.h"

bool exporter_record(const SequenceStats& s, ExporterRecord* out) {
  if (s.received_count == 0) return false;
  out->source_id = s.source_id;
  out->version = s.version;
  out->received = s.received_count;
  out->lost_before = s.lost_before;
  out->lost_within = s.lost_within;
  out->out_of_order = s.out_of_order;
  out->stale = s.stale;
  out->first_seq = s.first_seq;
  out->end_seq = s.end_seq;
  out->first_interval = s.first_interval;
  out->record_count = s.high_records;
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
