// Sizes shared by the baseline modules.
#pragma once

constexpr int MAX_RULE_SETS = 1000;
constexpr int CONF_NAME_LEN = 256;
constexpr int HOURS_PER_WEEK = 168;
constexpr int MAX_SAMPLES = 3600;
