// The decoder's export sequence statistics as the dump file's exporter
// records (format/dump_records.h).
#pragma once

#include <string>
#include <vector>

#include "decode/exporter_stats.h"
#include "decode/v9.h"
#include "format/dump_records.h"

// The interval's record of one exporter; false (and *out untouched) when it
// sent nothing in the interval.
bool exporter_record(const SequenceStats& s, ExporterRecord* out);
// Its exporter statistics line, or "" when it sent nothing.
std::string statistics_line(const SequenceStats& s);
// The records of the interval (exporters that sent), in table order; each
// exporter's statistics move on to the next interval. None when the
// statistics are not kept.
std::vector<ExporterRecord> take_exporter_records(V9State& st);
