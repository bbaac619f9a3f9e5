// The result list.
#include "output/output.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "output/sorter.h"

struct ResultList::Block {
  Block* next;
  size_t cap;  // bytes usable after the header
  size_t used;
  char* mem() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;

const char* row_text(const void* item) { return static_cast<const ResultRow*>(item)->data; }

}  // namespace

ResultList::~ResultList() { release(); }

void* ResultList::take(size_t bytes) {
  static_assert(sizeof(Block) % alignof(ResultRow) == 0, "rows follow the block header");
  bytes = (bytes + alignof(ResultRow) - 1) & ~(alignof(ResultRow) - 1);
  if (blocks_ == nullptr || blocks_->cap - blocks_->used < bytes) {
    Block* b;
    if (spare_ != nullptr && bytes <= spare_->cap) {
      b = spare_;
      spare_ = spare_->next;
    } else {
      size_t cap = bytes > kBlockBytes - sizeof(Block) ? bytes : kBlockBytes - sizeof(Block);
      b = static_cast<Block*>(malloc(sizeof(Block) + cap));
      if (b == nullptr) return nullptr;
      b->cap = cap;
    }
    b->used = 0;
    b->next = blocks_;
    blocks_ = b;
  }
  void* p = blocks_->mem() + blocks_->used;
  blocks_->used += bytes;
  return p;
}

bool ResultList::copy_n(const char* x, size_t len) {
  if (x == nullptr) return true;
  if (len > SIZE_MAX / 2) return false;  // no row of that size can exist
  size_t bytes = offsetof(ResultRow, data) + len + 1;
  if (bytes < sizeof(ResultRow)) bytes = sizeof(ResultRow);
  ResultRow* r = static_cast<ResultRow*>(take(bytes));
  if (r == nullptr) return false;
  r->next = base_;
  // The text runs past the declared four characters into the room taken.
  char* text = reinterpret_cast<char*>(r) + offsetof(ResultRow, data);
  memcpy(text, x, len);
  text[len] = '\0';
  base_ = r;
  ++base_count_;
  return true;
}

bool ResultList::copy(const char* x) { return x == nullptr || copy_n(x, strlen(x)); }

int ResultList::size() const {
  return base_count_ > INT_MAX ? INT_MAX : static_cast<int>(base_count_);
}

bool ResultList::sort() {
  if (array_cap_ < base_count_ || array_room_ == nullptr) {
    free(array_room_);
    array_cap_ = 0;
    array_room_ =
        static_cast<ResultRow**>(malloc((base_count_ != 0 ? base_count_ : 1) * sizeof(ResultRow*)));
    if (array_room_ == nullptr) return false;
    array_cap_ = base_count_;
  }
  array_ = array_room_;
  size_t n = 0;
  for (ResultRow* r = base_; r != nullptr; r = r->next) array_[n++] = r;
  sort_by_text(reinterpret_cast<void**>(array_), n, row_text);
  array_count_ = n;
  result_index_ = 0;
  return true;
}

const char* ResultList::next() {
  if (array_ == nullptr || result_index_ >= array_count_ || array_[result_index_] == nullptr)
    return nullptr;
  // The rows lie scattered after sorting; ask for the next few early.
  if (result_index_ + 8 < array_count_) __builtin_prefetch(array_[result_index_ + 8]);
  return array_[result_index_++]->data;
}

void ResultList::clear() {
  array_ = nullptr;
  array_count_ = 0;
  result_index_ = 0;
  base_ = nullptr;
  base_count_ = 0;
  while (blocks_ != nullptr) {
    Block* b = blocks_;
    blocks_ = b->next;
    if (b->cap == kBlockBytes - sizeof(Block)) {
      b->next = spare_;
      spare_ = b;
    } else {
      free(b);  // an outsize block made for one long line
    }
  }
}

void ResultList::release() {
  clear();
  while (spare_ != nullptr) {
    Block* b = spare_;
    spare_ = b->next;
    free(b);
  }
  free(array_room_);
  array_room_ = nullptr;
  array_cap_ = 0;
  sort_release_scratch();
}
