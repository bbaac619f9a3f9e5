// Generic fixed-size open-addressing table with linear probing.
#include "table/hashtab.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// Usable only when the size is positive as a signed number; a table larger
// than that is treated as having no valid size.
bool size_ok(const genhash_T* G) { return static_cast<int32_t>(G->tablesize) > 0; }

// Stores item along the probe sequence of its hash in slots[0..size).
// Returns the probe distance, or -1 when every slot holds another key.
int place(genhash_T* G, void** slots, ub4 size, void* item, void** replaced) {
  ub4 pos = G->hfn(item) % size;
  *replaced = nullptr;
  for (ub4 probed = 0; probed < size; ++probed) {
    void* here = slots[pos];
    if (here == nullptr) {
      slots[pos] = item;
      return static_cast<int>(probed);
    }
    if (G->cfn(here, item) == 0) {
      *replaced = here;
      slots[pos] = item;
      return static_cast<int>(probed);
    }
    pos = (pos + 1 == size) ? 0 : pos + 1;
  }
  return -1;
}

}  // namespace

int insert_into_hash(genhash_T* G, void* item, void** replaced) {
  void* dummy = nullptr;
  if (replaced == nullptr) replaced = &dummy;
  *replaced = nullptr;
  if (G == nullptr || !size_ok(G)) return -1;
  if (G->table == nullptr) {
    G->table = static_cast<void**>(calloc(G->tablesize, sizeof(void*)));
    if (G->table == nullptr) return -1;
  }
  return place(G, G->table, G->tablesize, item, replaced);
}

int get_from_hash(genhash_T* G, const void* item, void** result) {
  void* dummy = nullptr;
  if (result == nullptr) result = &dummy;
  *result = nullptr;
  if (G == nullptr || G->table == nullptr || !size_ok(G)) return -1;
  const ub4 size = G->tablesize;
  ub4 pos = G->hfn(item) % size;
  for (ub4 probed = 0; probed < size; ++probed) {
    void* here = G->table[pos];
    if (here == nullptr) return -1;
    if (G->cfn(here, item) == 0) {
      *result = here;
      return static_cast<int>(probed);
    }
    pos = (pos + 1 == size) ? 0 : pos + 1;
  }
  return -1;
}

int rebuild_hash(genhash_T* G, int newsize) {
  if (G == nullptr || !size_ok(G)) return -1;
  if (G->table == nullptr) return 0;
  const ub4 oldsize = G->tablesize;
  const ub4 size = newsize >= 1 ? static_cast<ub4>(newsize) : oldsize;
  void** fresh = static_cast<void**>(calloc(size, sizeof(void*)));
  if (fresh == nullptr) return -1;
  // A sum beyond INT_MAX would read as failure; it saturates instead.
  long long total = 0;
  for (ub4 i = 0; i < oldsize; ++i) {
    void* item = G->table[i];
    if (item == nullptr || G->val(item) != 0) continue;
    void* displaced = nullptr;
    int d = place(G, fresh, size, item, &displaced);
    if (d < 0) {
      free(fresh);
      return -1;
    }
    total += d;
    if (total > INT_MAX) total = INT_MAX;
  }
  free(G->table);
  G->table = fresh;
  G->tablesize = size;
  return static_cast<int>(total);
}
