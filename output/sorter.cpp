// Sorting of the result list.
#include "output/sorter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Texts are ordered eight bytes at a time: each entry carries the next eight
// bytes of its text as a big-endian number (zero-filled after the end), so
// most comparisons touch only the entry array; entries whose eight bytes tie
// are ordered by the following eight, and so on.
struct Entry {
  uint64_t key;
  const unsigned char* text;
  void* item;
};

inline uint64_t key_at(const unsigned char* s) {
  uint64_t k = 0;
  int i = 0;
  for (; i < 8 && s[i] != 0; ++i) k = (k << 8) | s[i];
  if (i == 0) return 0;
  return i == 8 ? k : k << (8 * (8 - i));
}

void sort_level(Entry* a, size_t n, size_t depth) {
  bool all_equal = true;
  for (size_t i = 0; i < n; ++i) {
    a[i].key = key_at(a[i].text + depth);
    all_equal = all_equal && a[i].key == a[0].key;
  }
  if (all_equal) {
    if (n > 1 && (a[0].key & 0xFF) != 0) sort_level(a, n, depth + 8);
    return;
  }
  std::sort(a, a + n, [](const Entry& x, const Entry& y) { return x.key < y.key; });
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && a[j].key == a[i].key) ++j;
    // A zero last byte means the text ended inside these eight bytes, so
    // the whole run holds equal texts.
    if (j - i > 1 && (a[i].key & 0xFF) != 0) sort_level(a + i, j - i, depth + 8);
    i = j;
  }
}

// Entry room kept from one sort to the next.
thread_local Entry* g_scratch = nullptr;
thread_local size_t g_scratch_cap = 0;

}  // namespace

void sort_release_scratch() {
  free(g_scratch);
  g_scratch = nullptr;
  g_scratch_cap = 0;
}

void sort_by_text(void** items, size_t n, item_text_F* text_of) {
  if (n < 2) return;
  if (g_scratch_cap < n) {
    sort_release_scratch();
    g_scratch = static_cast<Entry*>(malloc(n * sizeof(Entry)));
    if (g_scratch != nullptr) g_scratch_cap = n;
  }
  Entry* e = g_scratch;
  if (e == nullptr) {
    // No room for the keyed entries: sort the pointers themselves.
    std::sort(items, items + n, [text_of](void* x, void* y) {
      return strcmp(text_of(x), text_of(y)) < 0;
    });
    return;
  }
  for (size_t i = 0; i < n; ++i)
    e[i] = Entry{0, reinterpret_cast<const unsigned char*>(text_of(items[i])), items[i]};
  sort_level(e, n, 0);
  for (size_t i = 0; i < n; ++i) items[i] = e[i].item;
}
