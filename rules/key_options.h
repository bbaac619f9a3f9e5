// Key options: which interface and AS fields are cleared in every record.
#pragma once

#include "rules/rule_set.h"

// Replaces the key options in force by the file's (an option the file does
// not name is 0). A missing file prints its message and keeps the options
// in force. Always 0.
int read_key_options(RuleSet& rs, const char* path);
