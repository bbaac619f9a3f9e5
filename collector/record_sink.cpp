#include "collector/record_sink.h"

record_sink_F* record_sink = &save_packet;
