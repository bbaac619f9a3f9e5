// STAND-IN: replaced by the real dump reader.
#include "output/dump_reader.h"
DumpReadResult read_dump_file(const std::string& path) {
  DumpReadResult r;
  r.error = path + ": reader not built yet";
  return r;
}
