// Network rules: the rule file reader and the address reduction of both
// collectors. Also the configuration line splitter shared by all readers.
#pragma once

#include <cstdint>

constexpr int MAX_RULES = 50000;

void parseStr_bySep(const char* buf, const char* sep, char* ns, int strNum, int strLen,
                    int* numCopied);

// Number of network rules in force.
extern int Tott;

// Replaces the network rule table by the file's rules, echoing each rule.
// Returns 0 on success. On failure the message has been printed and the
// result is the exit status the caller must end with (-1: file cannot be
// opened; 1: invalid reset value); the table in force is left unchanged.
int read_allowedNetwork(const char* CONF_FILE);
void clearNetworkConf();

uint32_t ipSift(uint32_t ipNbr, char orig, int pronbr, uint32_t port, uint32_t* oppoIP,
                int* thisDone, int* oppoDone);
int ipFilter(uint32_t* src, uint32_t* dst, uint32_t sport, uint32_t dport, uint32_t proto);
