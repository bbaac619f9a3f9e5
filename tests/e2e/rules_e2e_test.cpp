// Aggregation rules as an operator meets them: the real collectors started
// with a rule set, real datagrams on loopback, SIGTERM, and the reduced
// addresses, ports and key fields read back from the dump file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::contains;


// Transaction lines of all final logs, with the time fields blanked so the
// rest can be compared exactly.
std::vector<std::string> transactions(const e2e::Collector& c) {
  std::vector<std::string> out;
  static const std::regex ti("^TI[0-9A-F]{8}\\|");
  static const std::regex du("\\|DU[0-9A-F]+$");
  for (const std::string& log : c.final_logs())
    for (const std::string& line : e2e::dump_lines(log))
      if (line.compare(0, 2, "TI") == 0)
        out.push_back(std::regex_replace(std::regex_replace(line, ti, "TI|"), du, "|DU"));
  std::sort(out.begin(), out.end());
  return out;
}

// A flow as the rules see it; the other fields are fixed.
e2e::V5Record v5(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t proto,
                 uint32_t bytes) {
  e2e::V5Record r;
  r.src = src;
  r.dst = dst;
  r.sport = sport;
  r.dport = dport;
  r.proto = proto;
  r.bytes = bytes;
  r.packets = 1;
  r.in_if = 5;
  r.out_if = 6;
  r.src_as = 100;
  r.dst_as = 200;
  return r;
}

TEST(RulesE2E, ClassicCollectorReducesAddressesPortsAndKeys) {
  e2e::TempDir dir;
  e2e::ConfigSpec cfg;
  cfg.rule_sets = {e2e::RuleSet{
      "# sources in 10/8 cut to /16, destinations in 8/8 to /8\n"
      "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 16\n"
      "8.0.0.0  2 8.255.255.255  0 255 0 65535 d 3 8\n",
      // a port rule for one destination host: it sees the address as received
      "8.8.8.8 8.8.8.8 17 17 0 65535 D 2 7\n"
      "0.0.0.0 255.255.255.255 0 255 0 1023 A 0 0 5 0\n"
      "0.0.0.0 255.255.255.255 6 6 1024 65535 S 2 0\n",
      "snmpinItf 1\nasnSource 1\n"}};
  e2e::CollectorOptions opts;
  opts.conf = e2e::write_config(dir, cfg);
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  // the readers echo every rule
  EXPECT_TRUE(contains(c.out(), "0a000000 0affffff 1 0 255 0 65535 S 3 16\n")) << c.out();
  EXPECT_TRUE(contains(c.out(), "08000000 08ffffff 2 0 255 0 65535 D 3 8\n"));
  EXPECT_TRUE(contains(c.out(), "08080808 08080808 17 17 0 65535 D 2 7 0 0\n"));
  EXPECT_TRUE(contains(c.out(), "RESET_SNMPINITF=1 RESET_SNMPOUITF=0\n"));

  c.send(e2e::make_v5({
      // two clients of one resolver, from one /16: one transaction
      v5(0x0A010203, 51000, 0x08080808, 53, 17, 100),
      v5(0x0A01C801, 51000, 0x08080808, 53, 17, 200),
      // TCP client port from 1024 up becomes 0; the service port stays
      v5(0x0A020304, 40000, 0x09090909, 80, 6, 50),
      // a service port on the source: the destination gets its negation
      v5(0xAC100001, 53, 0xAC100002, 33333, 17, 70),
  }));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  // Classic lines leave out zero fields; the input interface and source AS
  // are cleared by the key options.
  EXPECT_EQ(transactions(c),
            (std::vector<std::string>{
                "TI|BY300|PK2|FL2|SI0A010000|DI08000000|SPC738|DP7|PR11|MO6|TS0|ADC8|DU",
                "TI|BY50|PK1|FL1|SI0A020000|DI09090909|DP50|PR6|MO6|TS0|ADC8|DU",
                "TI|BY70|PK1|FL1|SIAC100001|DIAC100002|SP35|DPFFFFFFCB|PR11|MO6|TS0|ADC8|DU",
            }));
}

TEST(RulesE2E, V9CollectorLeadsWithTheRuleThatStandsFirst) {
  e2e::TempDir dir;
  e2e::ConfigSpec cfg;
  cfg.rule_sets = {e2e::RuleSet{
      // the destination rule stands first: it leads and sets the source
      "20.0.0.0 1 20.255.255.255 0 255 0 65535 D 3 16 2 7.7.7.7\n"
      "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 8\n",
      // TCP: the leading port becomes 0 and is copied to the other side
      "0.0.0.0 255.255.255.255 6 6 0 65535 A 2 0 4 0\n",
      "asnDestin 1\nsnmpouItf 1\n"}};
  e2e::CollectorOptions opts;
  opts.program = "quorix_nf";
  opts.conf = e2e::write_config(dir, cfg);
  e2e::Collector c(dir, opts);
  ASSERT_TRUE(c.start()) << c.out() << c.err();
  EXPECT_TRUE(contains(c.out(), "14000000 14ffffff 1 0 255 0 65535 D 3 16 2 117901063\n"))
      << c.out();

  c.send(e2e::make_v9({v5(0x0A010203, 1234, 0x14010203, 80, 6, 100),
                       v5(0x0A090909, 5000, 0x1E000001, 53, 17, 40)}));
  ASSERT_TRUE(c.wait_drained());
  ASSERT_EQ(c.stop(), 0) << c.out() << c.err();

  // v9 lines write every key field; the output interface and destination AS
  // are cleared by the key options.
  EXPECT_EQ(transactions(c),
            (std::vector<std::string>{
                "TI|BY100|PK1|FL1|SI07070707|DI14010000|SP0|DP0|PR6|NH       0|MI5|MO0|TS0|AS64|"
                "AD0|DU",
                "TI|BY40|PK1|FL1|SI0A000000|DI1E000001|SP1388|DP35|PR11|NH       0|MI5|MO0|TS0|"
                "AS64|AD0|DU",
            }));
}

TEST(RulesE2E, RuleFileErrorsStopTheStartWithTheReadersStatus) {
  struct Case {
    const char* program;
    std::string network, ports;
    bool removeNetwork;
    int status;
    std::string message;  // %D stands for the temporary directory
  };
  const Case cases[] = {
      {"qx_nf", "10.0.0.0 1 10.255.255.255 0 255 0 65535 S 3 12\n", "", false, 1,
       "In %D/network1.conf line 1, you should change your ResetValue=12 to one of "
       "0,8,16,24,32\n"},
      {"quorix_nf", "", "0.0.0.0 255.255.255.255 6 6 0 65535 S 1 0 3 0\n", false, 1,
       "%D/ports1.conf:Your resetValue 0  in line 1 should be greater than 1\n"},
      {"qx_nf", "", "", true, 255, "The config file %D/network1.conf does NOT exist\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    e2e::TempDir dir;
    e2e::ConfigSpec cfg;
    cfg.rule_sets = {e2e::RuleSet{k.network, k.ports, ""}};
    e2e::CollectorOptions opts;
    opts.program = k.program;
    opts.conf = e2e::write_config(dir, cfg);
    if (k.removeNetwork) unlink(dir.file("network1.conf").c_str());
    e2e::Collector c(dir, opts);
    EXPECT_FALSE(c.start());
    EXPECT_EQ(c.stop(), k.status) << c.out() << c.err();
    std::string msg = k.message;
    msg.replace(msg.find("%D"), 2, dir.path());
    EXPECT_TRUE(contains(c.out(), msg)) << c.out();
    EXPECT_TRUE(c.final_logs().empty());
  }
}

}  // namespace
