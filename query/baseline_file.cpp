#include "query/baseline_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf_num.h"
#include "format/baseline_conf.h"

namespace query {

namespace {

// The fold keys, from the common block or any rule block, the last
// occurrence winning; everything else is the collector's to check.
class FoldReader : public BaselineConfReader {
 public:
  explicit FoldReader(BaselineFolds* folds) : f_(folds) {}
  bool key(Block, const char* key, const char* value, int) override {
    if (strlen(value) > 255) return true;  // a value the collector ignores
    if (strcmp(key, "entryUpperFold") == 0) {
      f_->entry_upper = strtod(value, nullptr);
      f_->have_entry_upper = true;
    } else if (strcmp(key, "entryLowerFold") == 0) {
      f_->entry_lower = strtod(value, nullptr);
      f_->have_entry_lower = true;
    } else if (strcmp(key, "bytesUpperThreshold") == 0) {
      f_->have_bytes_upper = qx_conf::parse_byte_threshold(value, &f_->bytes_upper,
                                                           &f_->bytes_upper_abs,
                                                           &f_->use_bytes_upper_abs);
    } else if (strcmp(key, "bytesLowerThreshold") == 0) {
      f_->have_bytes_lower = qx_conf::parse_byte_threshold(value, &f_->bytes_lower,
                                                           &f_->bytes_lower_abs,
                                                           &f_->use_bytes_lower_abs);
    }
    return true;
  }

 private:
  BaselineFolds* f_;
};

}  // namespace

bool read_baseline_folds(const char* path, BaselineFolds* folds) {
  *folds = BaselineFolds{};
  FoldReader reader(folds);
  return walk_baseline_conf(path, reader);
}

}  // namespace query
