// STAND-IN: replaced by the real scrambler.
#include "output/scramline.h"
uint32_t client_ID_00, client_ID_16, client_ID_32, client_ID_48;
bool scramline_parse_client_id(const char*) { return true; }
bool scramline_client_id_from_env() { return true; }
void scramline_init(int) {}
int scramline_fputs(char*, FILE*) { return 0; }
void scramline(char*, int) {}
void scramblock(unsigned char*, int) {}
void scramline_transfer() {}
int scram_write_line_length(FILE*, int) { return 0; }
int scram_read_line_length(FILE*, int*) { return -1; }
char* scramline_fgets(char*, int, FILE*) { return nullptr; }
