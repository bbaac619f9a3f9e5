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
Block* spare = nullptr;       // one emptied block kept for the next interval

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
      spare = nullptr;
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
  size_t bytes = offsetof(row_S, data) + len + 1;
  if (bytes < sizeof(row_S)) bytes = sizeof(row_S);
  row_T* r = static_cast<row_T*>(take(bytes));
  r->next = base;
  memcpy(r->data, x, len);
  r->data[len] = '\0';
  base = r;
  ++base_count;
}

void output_copy(const char* x) {
  if (x == nullptr) return;
  output_copy_n(x, strlen(x));
}

int has_output() { return base_count > INT_MAX ? INT_MAX : static_cast<int>(base_count); }

void output_sort() {
  free(array);
  array = static_cast<row_T**>(malloc((base_count != 0 ? base_count : 1) * sizeof(row_T*)));
  if (array == nullptr) out_of_memory();
  size_t n = 0;
  for (row_T* r = base; r != nullptr; r = r->next) array[n++] = r;
  sort_by_text(reinterpret_cast<void**>(array), n, row_text);
  array_count = n;
  result_index = 0;
}

const char* next_result() {
  if (array == nullptr || result_index >= array_count || array[result_index] == nullptr)
    return nullptr;
  return array[result_index++]->data;
}

void output_clear() {
  free(array);
  array = nullptr;
  array_count = 0;
  result_index = 0;
  base = nullptr;
  base_count = 0;
  while (blocks != nullptr) {
    Block* b = blocks;
    blocks = b->next;
    if (spare == nullptr && b->cap == kBlockBytes - sizeof(Block))
      spare = b;
    else
      free(b);
  }
}

void output_reset_for_tests() {
  output_clear();
  free(spare);
  spare = nullptr;
}
