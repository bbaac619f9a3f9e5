// qx_load's stats file: its families in the exposition format, the instance
// label escaped as the format asks.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "load/stats.h"

namespace {

TEST(LoadStats, FamiliesOnceAndTheInstanceLabelEscaped) {
  qx_clock::set_fake(1000);
  load::Stats stats("", "edge \"1\"\\\nb", 900);
  load::LoaderCounters c;
  c.files_loaded = 3;
  c.rows[1] = 7;
  const std::string text = stats.prometheus(c);
  qx_clock::use_real();
  const std::string who = "{instance=\"edge \\\"1\\\"\\\\\\nb\"";
  for (const std::string& want : {
           "# TYPE qx_load_files_loaded_total counter\nqx_load_files_loaded_total" + who + "} 3\n",
           "qx_load_rows_total" + who + ",table=\"exporter_stats\"} 7\n",
           "qx_load_seconds_since_success" + who + "} 100\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // one HELP and TYPE per family, the rows' four tables under one
  size_t helps = 0;
  for (size_t p = 0; (p = text.find("# HELP qx_load_rows_total", p)) != std::string::npos; ++p) ++helps;
  EXPECT_EQ(helps, 1u);
}

}  // namespace
