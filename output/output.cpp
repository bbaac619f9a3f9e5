// STAND-IN: replaced by the real result list.
#include "output/output.h"
void output_copy(const char*) {}
void output_copy_n(const char*, size_t) {}
int has_output() { return 0; }
void output_sort() {}
const char* next_result() { return nullptr; }
void output_clear() {}
