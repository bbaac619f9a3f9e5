// STAND-IN: replaced by the real key options.
#include "rules/readKeyopts.h"
int RESET_SOURCEMAC, RESET_DESTINMAC, RESET_SNMPINITF, RESET_SNMPOUITF, RESET_ASNSOURCE,
    RESET_ASNDESTIN;
int read_keyopts(const char*) { return 0; }
void setDefaultKeyConf() {}
