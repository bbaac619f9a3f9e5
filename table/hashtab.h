// Generic fixed-size open-addressing hash table with linear probing. The
// table never copies or frees items; it sees them only through its three
// functions.
#pragma once

#include <cstdint>

typedef uint32_t ub4;

typedef ub4 hash_F(const void* item);
typedef int compare_F(const void* a, const void* b);  // 0 when keys are equal
typedef int checkvalid_F(const void* item);           // 0 keeps the item on rebuild

struct genhash_S {
  hash_F* hfn;
  compare_F* cfn;
  checkvalid_F* val;
  ub4 tablesize;
  void** table;  // tablesize slots; null marks an empty slot
};
typedef genhash_S genhash_T;

// Probe distance (>= 0) on success, -1 on failure.
int insert_into_hash(genhash_T* G, void* item, void** replaced);
int get_from_hash(genhash_T* G, const void* item, void** result);
int rebuild_hash(genhash_T* G, int newsize);
