// The rule set a test reads its rule files into and decodes under: one per
// test program, as the collector holds one.
#pragma once

#include "rules/rule_set.h"

inline RuleSet g_rs;
