// STAND-IN: replaced by the real network rules.
#include "rules/readNetwork.h"
int Tott;
void parseStr_bySep(const char*, const char*, char*, int, int, int* n) { *n = 0; }
int read_allowedNetwork(const char*) { return 0; }
void clearNetworkConf() {}
uint32_t ipSift(uint32_t ip, char, int, uint32_t, uint32_t*, int*, int*) { return ip; }
int ipFilter(uint32_t*, uint32_t*, uint32_t, uint32_t, uint32_t) { return 0; }
