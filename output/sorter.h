// Generic sort through caller-supplied item operations.
#pragma once

typedef void* next_item_F(void* source);
typedef int sort_compare_F(void* item, void** data, int offset);
typedef void sort_insert_F(void* item, void** data, int offset, int limit);

void insert_sort(void** data, void* source, next_item_F* next_item, sort_compare_F* compare,
                 sort_insert_F* insert);
int binary_search(void* item, void** data, int limit, sort_compare_F* compare);
