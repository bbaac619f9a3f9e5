// The scrambled line encoding of the dump files, writer and reader.
#pragma once

#include <cstdint>
#include <cstdio>

// Client identifier words mixed into the seed.
extern uint32_t client_ID_00, client_ID_16, client_ID_32, client_ID_48;

// Parses "w0,w1,w2,w3" (decimal or 0x-hexadecimal 32-bit words) into the four
// client identifier words. Returns false, leaving them unchanged, when malformed.
bool scramline_parse_client_id(const char* text);
// Reads QX_CLIENT_ID (absent: 0,0,0,0). Returns false when it is malformed.
bool scramline_client_id_from_env();

void scramline_init(int mask);
int scramline_fputs(char* s, FILE* fp);
void scramline(char* p, int direction);
void scramblock(unsigned char* p, int l);
void scramline_transfer();
int scram_write_line_length(FILE* fp, int l);
int scram_read_line_length(FILE* fp, int* l);
char* scramline_fgets(char* s, int limit, FILE* fp);
