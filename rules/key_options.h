// Key options: which interface and AS fields are cleared in every record.
#pragma once

#include "rules/rule_set.h"

// A missing file prints its message and keeps the flags in force. Always 0.
int read_keyopts(RuleSet& rs, const char* CONF_FILE);
void setDefaultKeyConf(RuleSet& rs);
