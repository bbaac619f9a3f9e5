// The result list: every line of one dump file, kept as text until the dump
// writer sorts and writes it.
#pragma once

#include <cstddef>

struct ResultRow {
  ResultRow* next;  // the row added before this one
  char data[4]; // allocated with room for the whole line and its NUL
};

// Rows are carved out of large blocks that are given back all at once by
// clear(): a busy interval holds a million lines, and a general allocation
// per line would cost more than formatting it. Emptied blocks and the sorted
// array's room are kept for the next interval.
class ResultList {
 public:
  ResultList() = default;
  ~ResultList();
  ResultList(const ResultList&) = delete;
  ResultList& operator=(const ResultList&) = delete;

  // Adds a copy of x at the head of the list (null adds nothing). False
  // when the row cannot be allocated (out of memory): the list is unchanged.
  bool copy(const char* x);
  // Same, for a line whose length is already known (no strlen).
  bool copy_n(const char* x, size_t len);
  // Rows added (saturates at INT_MAX).
  int size() const;
  // Orders every row in ascending byte-wise order of its whole line. False
  // when the room for the order cannot be allocated (out of memory).
  bool sort();
  // The next row of the last sort, or null.
  const char* next();
  // Starts next() again at the first row of the last sort.
  void rewind() { result_index_ = 0; }
  void clear();
  // Clears the list and gives back all memory it keeps for reuse.
  void release();

 private:
  struct Block;
  void* take(size_t bytes);  // null: out of memory

  ResultRow* base_ = nullptr;  // newest row
  size_t base_count_ = 0;
  ResultRow** array_ = nullptr;  // rows in order, built by sort
  size_t array_count_ = 0;
  size_t result_index_ = 0;
  Block* blocks_ = nullptr;  // block being filled, then older ones
  Block* spare_ = nullptr;
  ResultRow** array_room_ = nullptr;
  size_t array_cap_ = 0;
};
