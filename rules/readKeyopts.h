// Key options: which interface and AS fields are cleared in every record.
#pragma once

extern int RESET_SOURCEMAC;
extern int RESET_DESTINMAC;
extern int RESET_SNMPINITF;
extern int RESET_SNMPOUITF;
extern int RESET_ASNSOURCE;
extern int RESET_ASNDESTIN;

// A missing file prints its message and keeps the flags in force. Always 0.
int read_keyopts(const char* CONF_FILE);
void setDefaultKeyConf();
