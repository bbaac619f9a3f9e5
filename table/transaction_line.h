// The interval's statistics line of a transaction table. (Its transaction
// lines are written from dump records: output/transaction_line.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/flow_record.h"
#include "base/flow_record6.h"
#include "table/transaction_table.h"

// Longest line the result list is given, without its terminator.
constexpr size_t kLineMax = 1023;

// Formats the statistics line of an interval into out (kLineMax + 1).
size_t format_stats_line(const TableStats& s, long alarm_duration, uint32_t slots,
                         unsigned memory_used, char* out);
