// The configuration line splitter and the dotted-address converter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/config_line.h"
#include "rules/network_rules.h"
#include "rules/port_rules.h"

namespace {

struct SplitCase {
  const char* name;
  std::string line;
  std::string sep;
  int max_fields;
  int field_len;
  std::vector<std::string> fields;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Fields) {
  const SplitCase& c = GetParam();
  std::vector<char> ns(static_cast<size_t>(c.max_fields) * c.field_len + 16, 'X');
  int n = -1;
  split_fields(c.line.c_str(), c.sep.c_str(), ns.data(), c.max_fields, c.field_len, &n);
  ASSERT_EQ(n, static_cast<int>(c.fields.size()));
  for (int i = 0; i < n; ++i) {
    const char* slot = ns.data() + static_cast<size_t>(i) * c.field_len;
    EXPECT_EQ(std::string(slot), c.fields[i]) << "field " << i;
    // The whole slot is cleared before the field is written.
    for (int k = static_cast<int>(c.fields[i].size()); k < c.field_len; ++k)
      ASSERT_EQ(slot[k], '\0') << "slot " << i << " byte " << k;
  }
  // Slots without a field, and the bytes after the block, are not touched.
  for (size_t k = static_cast<size_t>(n) * c.field_len; k < ns.size(); ++k)
    ASSERT_EQ(ns[k], 'X') << "byte " << k;
}

std::string numbered_fields(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += "f" + std::to_string(i) + " ";
  return s + "\n";
}

const std::string k40(40, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    testing::Values(
        SplitCase{"Empty", "", " \t\n", 12, 32, {}},
        SplitCase{"SeparatorsOnly", " \t \t\n", " \t\n", 12, 32, {}},
        SplitCase{"MixedRuns", "a \t b\n", " \t\n", 12, 32, {"a", "b"}},
        SplitCase{"LeadingAndTrailing", "\t\t  one two  \t", " \t\n", 12, 32, {"one", "two"}},
        SplitCase{"MoreFieldsThanSlots",
                  numbered_fields(15),
                  " \t\n",
                  12,
                  32,
                  {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
        SplitCase{"OverlongFieldCut", k40 + " next\n", " \t\n", 12, 32,
                  {std::string(31, 'x'), "next"}},
        SplitCase{"RuleTagAtBracket", "rule 3>\n", ">", 2, 256, {"rule 3", "\n"}},
        SplitCase{"NewlineNotSeparatorKeptInField", "key value\n", " ", 2, 32,
                  {"key", "value\n"}},
        // Only the first 1023 characters of a line are looked at.
        SplitCase{"LineBeyond1023", std::string(1020, ' ') + "abcdefgh", " ", 2, 32, {"abc"}},
        SplitCase{"OneByteSlots", "ab cd", " ", 3, 1, {"", ""}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct AddrCase {
  const char* text;
  uint32_t value;
};
void PrintTo(const AddrCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddrTest : public testing::TestWithParam<AddrCase> {};

TEST_P(AddrTest, Converts) {
  std::string buf = GetParam().text;
  buf.push_back('\0');
  EXPECT_EQ(dotted_to_uint(buf.data()), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddrTest,
    testing::Values(AddrCase{"192.168.0.1", 0xC0A80001u}, AddrCase{"255.255.255.255", 0xFFFFFFFFu},
                    AddrCase{"0.0.0.0", 0}, AddrCase{"10.1.2.3", 0x0A010203u},
                    // groups are not masked: 300 carries into the next byte up
                    AddrCase{"1.300", 556}, AddrCase{"1.2.3.256", 0x01020400u},
                    AddrCase{"1.-1.0.0", 0x00FF0000u},
                    // partial numbers are right-aligned
                    AddrCase{"10.1", 0x0A01}, AddrCase{"10.1.2", 0x0A0102},
                    AddrCase{"10", 10}, AddrCase{"300", 44}, AddrCase{"65535", 255},
                    // runs of dots, dots at the ends, surplus groups
                    AddrCase{"10..1", 0x0A01}, AddrCase{".10.1.", 0x0A01},
                    AddrCase{"1.2.3.4.5", 0x01020304u},
                    // no group at all
                    AddrCase{"...", 0}, AddrCase{"", 0},
                    // malformed groups give their leading digits, or 0
                    AddrCase{"a.b.c.d", 0}, AddrCase{"10x.1y.2.3", 0x0A010203u},
                    AddrCase{" 10.+1.2.3", 0x0A010203u},
                    // a huge group keeps its low bits; never undefined
                    AddrCase{"99999999999.0.0.0", 0xFF000000u}));

TEST(DottedToUint, CutsTheTextAtItsDots) {
  char buf[] = "10.1.2.3";
  dotted_to_uint(buf);
  EXPECT_EQ(0, memcmp(buf, "10\0" "1\0" "2\0" "3", sizeof(buf)));
}

}  // namespace
