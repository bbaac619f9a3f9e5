// One transaction as numbers, for selecting and summing: the dump file's
// transaction record.
#pragma once

#include "format/dump_records.h"

namespace query {

using Flow = TransactionRecord;

}  // namespace query
