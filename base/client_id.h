// The client identifier: four 32-bit words mixed into the seed of the dump
// line encoding. A writer and every reader of its files need the same value;
// each program reads it once at start and hands it on.
#pragma once

#include <cstdint>
#include <string>

struct ClientId {
  uint32_t words[4] = {0, 0, 0, 0};

  // Parses "w0,w1,w2,w3" (decimal or 0x-hexadecimal 32-bit words, blanks
  // around each). On failure returns false, leaves *out as it was and puts
  // why in *error ("the client identifier ..."), which never repeats the
  // text: it may be a site secret.
  static bool parse(const char* text, ClientId* out, std::string* error);
  // The value of QX_CLIENT_ID (absent: 0,0,0,0). On failure *error reads
  // "QX_CLIENT_ID ...".
  static bool from_env(ClientId* out, std::string* error);

  friend bool operator==(const ClientId&, const ClientId&) = default;
};
