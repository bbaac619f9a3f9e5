// Sorting of the result list's rows by their text.
#pragma once

#include <cstddef>

// The text an item is ordered by (NUL-terminated).
typedef const char* item_text_F(const void* item);

// Sorts n items into ascending byte-wise order of their texts (bytes taken
// as unsigned, a shorter text before any longer one it begins), in
// O(n log n). Items with equal texts stay together in some order.
void sort_by_text(void** items, size_t n, item_text_F* text_of);
// Gives back the working room sort_by_text keeps between calls (each thread
// keeps its own).
void sort_release_scratch();
