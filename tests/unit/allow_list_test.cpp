// The allow list: what a file may hold, and which sources it lets in.
#include <gtest/gtest.h>

#include <string>

#include "collector/allow_list.h"
#include "base/datagram_sender.h"

namespace {

// Packs four octets into one value with the first octet highest, so ip(10, 0, 0, 128) is
// 0x0A000080; this is the form in which the tests hand IPv4 senders to allows().
uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

TEST(AllowList, AddressesAndPrefixesMergedWithCommentsAndBlanks) {
  AllowList l;
  // A list that has never parsed anything is not in force.
  EXPECT_FALSE(l.in_force());
  std::string err;
  ASSERT_TRUE(l.parse("# routers\r\n"
                      "10.0.0.0/25\n"
                      "10.0.0.128/25   # adjacent: one range with the line above\n"
                      "\t192.0.2.7 \n"
                      "\n"
                      "198.51.100.0/24\n"
                      "198.51.100.9\n"  // inside the line above
                      "255.255.255.255/32",
                      "allow.conf", &err))
      << err;
  EXPECT_TRUE(l.in_force());
  // entries() counts the six lines as written, even though two of them join into one range and one
  // lies inside another; the merging shows only through allows().
  EXPECT_EQ(l.entries(), 6u);
  const struct {
    uint32_t addr;
    bool in;
  } cases[] = {
      {ip(9, 255, 255, 255), false}, {ip(10, 0, 0, 0), true},      {ip(10, 0, 0, 127), true},
      {ip(10, 0, 0, 128), true},     {ip(10, 0, 0, 255), true},    {ip(10, 0, 1, 0), false},
      {ip(192, 0, 2, 6), false},     {ip(192, 0, 2, 7), true},     {ip(192, 0, 2, 8), false},
      {ip(198, 51, 100, 255), true}, {ip(198, 51, 101, 0), false}, {ip(255, 255, 255, 255), true},
      {0, false},
  };
  for (const auto& k : cases) EXPECT_EQ(l.allows(k.addr), k.in) << std::hex << k.addr;
}

TEST(AllowList, EdgesOfTheAddressSpace) {
  AllowList all, none;
  std::string err;
  // The /0 prefix already covers every address, so 0 and 0xFFFFFFFF both pass, and the overlapping
  // /8 is still accepted.
  ASSERT_TRUE(all.parse("0.0.0.0/0\n10.0.0.0/8\n", "f", &err)) << err;
  EXPECT_TRUE(all.allows(0));
  EXPECT_TRUE(all.allows(0xFFFFFFFFu));
  // a list with no entries is in force and lets nothing in
  ASSERT_TRUE(none.parse("# nobody yet\n", "f", &err));
  // Being in force follows from a successful parse, not from having entries, so an empty list
  // refuses every sender.
  EXPECT_TRUE(none.in_force());
  EXPECT_FALSE(none.allows(ip(127, 0, 0, 1)));
}

TEST(AllowList, RefusalsNameTheLineAndKeepTheListUnchanged) {
  AllowList l;
  std::string err;
  // The list holds one good entry first, so the refusals below can be shown to leave it as it was.
  ASSERT_TRUE(l.parse("10.0.0.1\n", "f", &err));
  for (const char* bad :
       {"10.0.0", "10.0.0.01", "-1.0.0.0", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/008",
        "10.0.0.0/8/8", "1.2.3.4x", "2001:db8::/129", "2001:db8::1/64", "2001:db8::/0064",
        "2001:db8:::1", "10.0.0.1 alias 10.255.0.1", "2001:db8::/64 alias 10.255.0.1",
        "2001:db8::7 alias 2001:db8::8", "2001:db8::7 alias", "2001:db8::7 10.0.0.1",
        "::ffff:10.0.0.1 alias 10.255.0.1"}) {
    // Each bad text is on the second line after a comment, so every message must begin with the
    // file name and that line number: "f:2: ".
    EXPECT_FALSE(l.parse(std::string("# x\n") + bad + "\n", "f", &err)) << bad;
    EXPECT_EQ(err.rfind("f:2: ", 0), 0u) << err;
  }
  // a runaway line is quoted short
  EXPECT_FALSE(l.parse(std::string(5000, '9') + "\n", "f", &err));
  // The 5000-digit line is refused with a message under 120 characters, so the quoted text must be
  // cut short.
  EXPECT_LT(err.size(), 120u) << err;
  EXPECT_TRUE(l.allows(ip(10, 0, 0, 1)));
  EXPECT_EQ(l.entries(), 1u);
  EXPECT_FALSE(l.load("/nonexistent/allow.conf", &err));
  // load puts the path in front of the system's error text.
  EXPECT_EQ(err, "/nonexistent/allow.conf: No such file or directory");
  // a directory is no list (read as a stream it would be an empty one)
  EXPECT_FALSE(l.load("/", &err));
  EXPECT_EQ(err, "/: Is a directory");
}

qx::Addr6 a6(const char* text) {
  qx::Addr6 a;
  // Text that does not parse only records a failure; the test goes on with whatever a holds.
  EXPECT_TRUE(qx::Addr6::parse(text, &a)) << text;
  return a;
}

TEST(AllowList, Ipv6PrefixesAliasesAndMappedEntries) {
  AllowList l;
  std::string err;
  ASSERT_TRUE(l.parse("2001:db8::/48\n"
                      "2001:db8:1::/48   # adjacent to the line above\n"
                      "fe80::1\n"
                      "2001:db9::7 alias 10.255.0.7\n"
                      "::ffff:192.0.2.0/120\n"  // the IPv4 prefix 192.0.2.0/24
                      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/124\n",
                      "f", &err))
      << err;
  // Again there is one entry per line, counting the mapped prefix and the alias line.
  EXPECT_EQ(l.entries(), 6u);
  // The cases cover both ends of the joined pair of /48s, the single fe80::1 and its neighbour,
  // the IPv6 side of the alias, the top /124 reaching the all-ones address, and ::, which no line
  // covers.
  const struct {
    const char* addr;
    bool in;
  } cases[] = {
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::", true},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::", false},
      {"fe80::1", true},
      {"fe80::2", false},
      {"2001:db9::7", true},  // an alias lists its address
      {"2001:db9::8", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::", false},
  };
  for (const auto& k : cases) EXPECT_EQ(l.allows(a6(k.addr)), k.in) << k.addr;
  // the mapped entry is IPv4, and an IPv4-mapped sender is the IPv4 one
  EXPECT_TRUE(l.allows(ip(192, 0, 2, 200)));
  EXPECT_TRUE(l.allows(DatagramSender::ipv6(a6("::ffff:192.0.2.9"))));
  EXPECT_FALSE(l.allows(DatagramSender::ipv6(a6("::ffff:192.0.3.9"))));
  EXPECT_FALSE(l.allows(ip(10, 255, 0, 7)));  // an alias is no IPv4 entry
  uint32_t alias = 0;
  // alias_of yields the IPv4 alias of a listed IPv6 address, and is_alias answers the same
  // question from the IPv4 side.
  EXPECT_TRUE(l.alias_of(a6("2001:db9::7"), &alias));
  EXPECT_EQ(alias, ip(10, 255, 0, 7));
  EXPECT_TRUE(l.is_alias(ip(10, 255, 0, 7)));
  // fe80::1 is listed without an alias, so no alias is found.
  EXPECT_FALSE(l.alias_of(a6("fe80::1"), &alias));

  // one alias per address, one address per alias
  EXPECT_FALSE(l.parse("2001:db8::7 alias 10.0.0.1\n2001:db8::8 alias 10.0.0.1\n", "f", &err));
  EXPECT_EQ(err, "f:2: alias 10.0.0.1 given to two IPv6 addresses");
  EXPECT_FALSE(l.parse("2001:db8::7 alias 10.0.0.1\n2001:db8::7 alias 10.0.0.2\n", "f", &err));
  EXPECT_EQ(err, "f:2: 2001:db8::7 has an alias already: '10.0.0.2'");
  // A prefix with host bits set is refused, and the message names the network that the text would
  // have meant.
  EXPECT_FALSE(l.parse("2001:db8::1/64\n", "f", &err));
  EXPECT_EQ(err,
            "f:1: address bits set past the prefix length: '2001:db8::1/64' (the network is "
            "2001:db8::/64)");
}

}  // namespace
