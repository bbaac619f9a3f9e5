// STAND-IN: replaced by the real dump cycle.
#include "output/dump.h"
void alarm_handler_lagged() {}
void make_header_line() {}
void dump_reset_for_tests() {}
