// The dump cycle: one dump file per interval.
#pragma once

void alarm_handler_lagged();
// Makes the next interval's header line and adds it to the result list.
void make_header_line();
// Restores the dump cycle's state (tests).
void dump_reset_for_tests();
