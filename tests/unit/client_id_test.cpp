// The client identifier: its text form, the environment variable, and the
// messages that name what is wrong without repeating the value.
#include "base/client_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Four comma-separated words with blanks allowed around each. Decimal, 0x or 0X hex and leading
// zeros are accepted: "007" is 7, and a long hex string is fine if its value fits 32 bits. A wrong
// word count, an empty word, non-digits, a minus sign, overflow, other separators and trailing
// text are refused.
TEST(ClientId, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w[4];
  } cases[] = {
      {"0,0,0,0", true, {0, 0, 0, 0}},
      {"1,2,3,4", true, {1, 2, 3, 4}},
      {"0x1A2B3C4D,0XFFFFFFFF,4294967295,007", true, {0x1A2B3C4D, 0xFFFFFFFF, 4294967295u, 7}},
      {" 1 ,\t2 ,3, 0xa ", true, {1, 2, 3, 10}},
      {"0x00000000ffffffff,0,0,0", true, {0xFFFFFFFF, 0, 0, 0}},
      {"", false, {}},
      {"1,2,3", false, {}},
      {"1,2,3,4,5", false, {}},
      {"1,2,3,", false, {}},
      {"1,,3,4", false, {}},
      {"1,2,3,x", false, {}},
      {"0x,1,2,3", false, {}},
      {"4294967296,0,0,0", false, {}},
      {"0x100000000,0,0,0", false, {}},
      {"-1,0,0,0", false, {}},
      {"1;2;3;4", false, {}},
      {"1,2,3,4 junk", false, {}},
      {"1 2,3,4,5", false, {}},
  };
  for (const Case& c : cases) {
    // The 9,9,9,9 preset shows whether a refused parse left the words untouched.
    ClientId id{{9, 9, 9, 9}};
    std::string why;
    EXPECT_EQ(ClientId::parse(c.text, &id, &why), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(id.words[i], c.w[i]) << "'" << c.text << "' word " << i;
    } else {
      EXPECT_EQ(id, (ClientId{{9, 9, 9, 9}})) << "'" << c.text << "' changed the words";
      EXPECT_EQ(why.rfind("the client identifier ", 0), 0u) << why;
    }
  }
}

// With the variable unset, from_env succeeds and resets the id to a default-constructed ClientId.
TEST(ClientId, FromEnvironment) {
  ClientId id{{5, 6, 7, 8}};
  std::string why;
  unsetenv("QX_CLIENT_ID");
  EXPECT_TRUE(ClientId::from_env(&id, &why));
  EXPECT_EQ(id, ClientId{});

  setenv("QX_CLIENT_ID", "0x10,32,0x30,64", 1);
  EXPECT_TRUE(ClientId::from_env(&id, &why));
  EXPECT_EQ(id, (ClientId{{0x10, 32, 0x30, 64}}));

  // Malformed: refused, the words stay, and the message names the variable
  // but never repeats its value.
  setenv("QX_CLIENT_ID", "0x7654321,0,0,zz99", 1);
  EXPECT_FALSE(ClientId::from_env(&id, &why));
  EXPECT_EQ(id, (ClientId{{0x10, 32, 0x30, 64}}));
  EXPECT_EQ(why.rfind("QX_CLIENT_ID ", 0), 0u) << why;
  EXPECT_NE(why.find("word 4"), std::string::npos) << why;
  EXPECT_EQ(why.find("7654321"), std::string::npos) << why;
  EXPECT_EQ(why.find("zz99"), std::string::npos) << why;

  // An empty variable is refused, unlike an unset one. Unsetting afterwards keeps it from reaching
  // later tests.
  setenv("QX_CLIENT_ID", "", 1);
  EXPECT_FALSE(ClientId::from_env(&id, &why));
  unsetenv("QX_CLIENT_ID");
}

}  // namespace
