// The process-wide result list: every line of the next dump file, kept as
// text until the dump cycle sorts and writes it.
#pragma once

#include <cstddef>

struct row_S {
  row_S* next;  // the row added before this one
  char data[4]; // allocated with room for the whole line and its NUL
};
typedef row_S row_T;

// Adds a copy of x at the head of the list (null adds nothing). A row that
// cannot be allocated ends the process with "out of memory\n" and status -1.
void output_copy(const char* x);
// Same, for a line whose length is already known (no strlen).
void output_copy_n(const char* x, size_t len);
int has_output();
// Orders every row in ascending byte-wise order of its whole line.
void output_sort();
const char* next_result();
void output_clear();
// Clears the list and gives back all memory it keeps for reuse (tests).
void output_reset_for_tests();
