// The lines a dump file holds for a transaction table: one per
// transaction, and the interval's statistics line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/flow_record.h"
#include "base/flow_record6.h"
#include "table/transaction_table.h"

// Longest line the result list is given, without its terminator.
constexpr size_t kLineMax = 1023;

// Formats T's transaction line into out (room for kLineMax + 1 characters)
// and returns its length. all_fields: the v9 form, which always carries the
// port, protocol, next hop, interface and AS fields.
size_t format_transaction_line(const transfer_T* T, char* out, bool all_fields);

// The IPv6 transaction line: the IPv4 line's fields, the addresses (and a
// next hop when set) as 32 hex digits under S6, D6 and N6 in place of SI, DI
// and NH.
size_t format_transaction6_line(const transfer6_S* T, char* out);
