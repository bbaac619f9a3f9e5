// The shape of a baseline configuration file, walked for the collector
// (which reads all of it) and for qx_dump (which takes the alert folds):
// lines of at most 511 characters, '#' lines skipped, a "<common rules>"
// block and numbered "<rule N>" blocks closed by "</...>", and "key value"
// lines inside a block. What the keys mean is the reader's.
#pragma once

#include <string>

inline constexpr size_t kBaselineConfMaxLine = 511;

class BaselineConfReader {
 public:
  enum class Block { common, rule };
  virtual ~BaselineConfReader() = default;
  // Each returns false to end the walk there.
  virtual bool too_long(int /*line*/) { return true; }
  virtual bool common_open() { return true; }
  virtual bool common_close() { return true; }
  // A "<rule" line: tag is the text inside the brackets, number its second
  // word (0 when absent or not positive). *take false ignores the block.
  virtual bool rule_open(const std::string& /*tag*/, int /*number*/, int /*line*/, bool* take) {
    *take = true;
    return true;
  }
  virtual bool rule_close(const std::string& /*tag*/) { return true; }
  // A line of at least two words inside a taken block.
  virtual bool key(Block, const char* key, const char* value, int line) = 0;
};

// Walks path through reader. False when the file cannot be opened; true
// otherwise, however the walk ended.
bool walk_baseline_conf(const char* path, BaselineConfReader& reader);
