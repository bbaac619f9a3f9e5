// The result list. Rows are carved out of large blocks that are given back
// all at once by output_clear: a busy interval holds a million lines, and a
// general allocation per line would cost more than formatting it.
#include "output/output.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output/sorter.h"

namespace {

struct Block {
  Block* next;
  size_t cap;   // bytes usable after the header
  size_t used;
  char* mem() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(Block) % alignof(row_S) == 0, "rows follow the block header");

constexpr size_t kBlockBytes = size_t{1} << 20;

row_T* base = nullptr;        // newest row
size_t base_count = 0;
row_T** array = nullptr;      // rows in order, built by output_sort
size_t array_count = 0;       // rows the last sort placed
size_t result_index = 0;

Block* blocks = nullptr;      // block being filled, then older ones
// Emptied blocks and the sorted array's room are kept for the next interval:
// a busy interval would otherwise fault in the same memory afresh each time.
Block* spare = nullptr;
row_T** array_room = nullptr;
size_t array_cap = 0;

[[noreturn]] void out_of_memory() {
  fprintf(stderr, "out of memory\n");
  exit(-1);
}

void* take(size_t bytes) {
  bytes = (bytes + alignof(row_S) - 1) & ~(alignof(row_S) - 1);
  if (blocks == nullptr || blocks->cap - blocks->used < bytes) {
    Block* b;
    if (spare != nullptr && bytes <= spare->cap) {
      b = spare;
      spare = spare->next;
    } else {
      size_t cap = bytes > kBlockBytes - sizeof(Block) ? bytes : kBlockBytes - sizeof(Block);
      b = static_cast<Block*>(malloc(sizeof(Block) + cap));
      if (b == nullptr) out_of_memory();
      b->cap = cap;
    }
    b->used = 0;
    b->next = blocks;
    blocks = b;
  }
  void* p = blocks->mem() + blocks->used;
  blocks->used += bytes;
  return p;
}

const char* row_text(const void* item) { return static_cast<const row_T*>(item)->data; }

}  // namespace

void output_copy_n(const char* x, size_t len) {
  if (x == nullptr) return;
  if (len > SIZE_MAX / 2) out_of_memory();  // no row of that size can exist
  size_t bytes = offsetof(row_S, data) + len + 1;
  if (bytes < sizeof(row_S)) bytes = sizeof(row_S);
  row_T* r = static_cast<row_T*>(take(bytes));
  r->next = base;
  // The text runs past the declared four characters into the room taken.
  char* text = reinterpret_cast<char*>(r) + offsetof(row_S, data);
  memcpy(text, x, len);
  text[len] = '\0';
  base = r;
  ++base_count;
}

void output_copy(const char* x) {
  if (x == nullptr) return;
  output_copy_n(x, strlen(x));
}

int has_output() { return base_count > INT_MAX ? INT_MAX : static_cast<int>(base_count); }

void output_sort() {
  if (array_cap < base_count || array_room == nullptr) {
    free(array_room);
    array_cap = 0;
    array_room = static_cast<row_T**>(malloc((base_count != 0 ? base_count : 1) * sizeof(row_T*)));
    if (array_room == nullptr) out_of_memory();
    array_cap = base_count;
  }
  array = array_room;
  size_t n = 0;
  for (row_T* r = base; r != nullptr; r = r->next) array[n++] = r;
  sort_by_text(reinterpret_cast<void**>(array), n, row_text);
  array_count = n;
  result_index = 0;
}

const char* next_result() {
  if (array == nullptr || result_index >= array_count || array[result_index] == nullptr)
    return nullptr;
  // The rows lie scattered after sorting; ask for the next few early.
  if (result_index + 8 < array_count) __builtin_prefetch(array[result_index + 8]);
  return array[result_index++]->data;
}

void output_clear() {
  array = nullptr;
  array_count = 0;
  result_index = 0;
  base = nullptr;
  base_count = 0;
  while (blocks != nullptr) {
    Block* b = blocks;
    blocks = b->next;
    if (b->cap == kBlockBytes - sizeof(Block)) {
      b->next = spare;
      spare = b;
    } else {
      free(b);  // an outsize block made for one long line
    }
  }
}

void output_reset_for_tests() {
  output_clear();
  while (spare != nullptr) {
    Block* b = spare;
    spare = b->next;
    free(b);
  }
  free(array_room);
  array_room = nullptr;
  array_cap = 0;
  sort_release_scratch();
}
