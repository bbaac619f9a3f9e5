// Generic sort through caller-supplied item operations.
#pragma once

#include <cstddef>

typedef void* next_item_F(void* source);
typedef int sort_compare_F(void* item, void** data, int offset);
typedef void sort_insert_F(void* item, void** data, int offset, int limit);

// Binary insertion: fills data with the items next_item yields, ascending
// under compare. Every insertion shifts the tail, so it suits short inputs.
void insert_sort(void** data, void* source, next_item_F* next_item, sort_compare_F* compare,
                 sort_insert_F* insert);
int binary_search(void* item, void** data, int limit, sort_compare_F* compare);

// The text an item is ordered by (NUL-terminated).
typedef const char* item_text_F(const void* item);

// Sorts n items into ascending byte-wise order of their texts (bytes taken
// as unsigned, a shorter text before any longer one it begins), in
// O(n log n). Items with equal texts stay together in some order.
void sort_by_text(void** items, size_t n, item_text_F* text_of);
// Gives back the working room sort_by_text keeps between calls (each thread
// keeps its own).
void sort_release_scratch();
