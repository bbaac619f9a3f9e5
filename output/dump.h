// The dump cycle: one dump file per interval.
#pragma once

#include <sys/types.h>

void alarm_handler_lagged();
// Makes the next interval's header line and adds it to the result list.
void make_header_line();
// Restores the dump cycle's state (tests).
void dump_reset_for_tests();

// How a final name is claimed without replacing an existing file. AUTO asks
// the kernel for an exclusive rename and steps down by itself where the
// filesystem refuses that; tests pick the lower steps directly.
enum { DUMP_RENAME_AUTO = 0, DUMP_RENAME_LINK = 1, DUMP_RENAME_CHECK = 2 };
void dump_set_rename_mode_for_tests(int mode);
// Replaces chown for tests (null restores it).
typedef int chown_F(const char* path, uid_t owner, gid_t group);
void dump_set_chown_for_tests(chown_F* fn);
