// STAND-IN: replaced by the real port rules.
#include "rules/readallowedPorts.h"
int Pott;
uint32_t strtoNum(char*) { return 0; }
int read_allowedPorts(const char*) { return 0; }
void clearPortConf() {}
uint32_t portSift(uint32_t, char, int, int port, int*, int*, int*) { return static_cast<uint32_t>(port); }
int portFilter(uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t) { return 0; }
