// Which files of a directory a time window takes: a name's time is the end
// of its dump, so the first file ending at or after the window's end still
// holds lines of the window and is taken; the files after it are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/file_runner.h"

namespace {

TEST(WindowFiles, KeepsEveryFileThatCanHoldLinesOfTheWindow) {
  struct Case {
    bool have_from, have_to;
    uint32_t from, to;
    std::vector<uint32_t> kept;  // name times
  } cases[] = {
      {false, false, 0, 0, {100, 200, 300, 400}},
      {true, true, 200, 300, {200, 300}},
      {true, true, 150, 250, {200, 300}},
      {true, true, 201, 299, {300}},
      {true, false, 401, 0, {}},
      {false, true, 0, 50, {100}},
      {false, true, 0, 100, {100}},
      {false, true, 0, 101, {100, 200}},
  };
  for (const Case& c : cases) {
    std::vector<query::NamedFile> files;
    for (uint32_t t : {100u, 200u, 300u, 400u}) files.push_back({t, "pkt_" + std::to_string(t)});
    query::QueryOptions o;
    o.have_from = c.have_from, o.have_to = c.have_to, o.from = c.from, o.to = c.to;
    query::window_files(&files, o);
    std::vector<uint32_t> kept;
    for (const query::NamedFile& f : files) kept.push_back(f.time);
    EXPECT_EQ(kept, c.kept) << c.from << ".." << c.to;
  }
}

TEST(WindowFiles, OnlyNamesWithATimeAreLeftOut) {
  query::QueryOptions o;
  o.have_from = true, o.from = 0x69000000;
  EXPECT_FALSE(query::named_in_window("out/pkt_68FFFFFF", o));
  EXPECT_FALSE(query::named_in_window("out/six_68FFFFFF.v6", o));
  EXPECT_TRUE(query::named_in_window("out/six_69000000.v6", o));
  EXPECT_TRUE(query::named_in_window("out/pkt.work", o));  // a working log has no time
}

}  // namespace
