#include "base/client_id.h"

#include <cstdlib>

namespace {

// One word: blanks, then decimal digits or 0x and hexadecimal digits, then
// blanks. Leading zeros are plain zeros (never octal).
bool parse_word(const char*& p, uint32_t* out, std::string* why) {
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t v = 0;
  int digits = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (;; ++p, ++digits) {
      int h;
      if (*p >= '0' && *p <= '9') h = *p - '0';
      else if (*p >= 'a' && *p <= 'f') h = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F') h = *p - 'A' + 10;
      else break;
      v = v * 16 + static_cast<uint64_t>(h);
      if (v > UINT32_MAX) {
        *why = "does not fit in 32 bits";
        return false;
      }
    }
  } else {
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > UINT32_MAX) {
        *why = "does not fit in 32 bits";
        return false;
      }
    }
  }
  if (digits == 0) {
    *why = "is not a decimal or 0x-hexadecimal number";
    return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The words of text, or why not (without a subject: the callers name it).
bool parse_words(const char* text, uint32_t out[4], std::string* err) {
  static const char* const kExpect =
      " (expected four 32-bit words separated by commas, each decimal or "
      "0x-hexadecimal, for example 0x1A2B3C4D,0,0,7)";
  if (text[0] == '\0') {
    *err = std::string("is empty") + kExpect;
    return false;
  }
  uint32_t w[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    std::string why;
    if (!parse_word(p, &w[i], &why)) {
      *err = "word " + std::to_string(i + 1) + " " + why + kExpect;
      return false;
    }
    if (i < 3) {
      if (*p != ',') {
        *err = std::string("has fewer than four words") + kExpect;
        return false;
      }
      ++p;
    }
  }
  if (*p == ',') {
    *err = std::string("has more than four words") + kExpect;
    return false;
  }
  if (*p != '\0') {
    *err = std::string("word 4 is not a decimal or 0x-hexadecimal number") + kExpect;
    return false;
  }
  for (int i = 0; i < 4; ++i) out[i] = w[i];
  return true;
}

}  // namespace

bool ClientId::parse(const char* text, ClientId* out, std::string* error) {
  std::string err;
  if (!parse_words(text, out->words, &err)) {
    *error = "the client identifier " + err;
    return false;
  }
  return true;
}

bool ClientId::from_env(ClientId* out, std::string* error) {
  const char* v = getenv("QX_CLIENT_ID");
  if (v == nullptr) {
    *out = ClientId{};
    return true;
  }
  std::string err;
  if (!parse_words(v, out->words, &err)) {
    *error = "QX_CLIENT_ID " + err;
    return false;
  }
  return true;
}
