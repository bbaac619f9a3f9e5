// The process-wide result list: every line of the next dump file, kept as
// text until the dump cycle sorts and writes it.
#pragma once

#include <cstddef>

struct row_S {
  row_S* next;  // the row added before this one
  char data[4]; // allocated with room for the whole line and its NUL
};
typedef row_S row_T;

void output_copy(const char* x);
// Same, for a line whose length is already known (no strlen).
void output_copy_n(const char* x, size_t len);
int has_output();
void output_sort();
const char* next_result();
void output_clear();
