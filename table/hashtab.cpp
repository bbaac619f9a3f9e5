// STAND-IN: replaced by the real table.
#include "table/hashtab.h"
int insert_into_hash(genhash_T*, void*, void** r) { if (r) *r = nullptr; return -1; }
int get_from_hash(genhash_T*, const void*, void** r) { if (r) *r = nullptr; return -1; }
int rebuild_hash(genhash_T*, int) { return -1; }
