// Where the decoders hand every finished flow record: save_packet, unless a
// unit test puts a recorder in its place.
#pragma once

#include "table/transfer.h"

typedef int record_sink_F(const transfer_T* P);
extern record_sink_F* record_sink;
