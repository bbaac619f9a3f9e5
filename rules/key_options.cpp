#include "rules/key_options.h"

#include <cstdio>
#include <cstring>

#include "base/conf_num.h"
#include "base/config_line.h"
#include "rules/network_rules.h"

namespace {

struct KeyFlag {
  const char* name;
  int RuleSet::*flag;
};

const KeyFlag kFlags[] = {
    {"sourceMAC", &RuleSet::RESET_SOURCEMAC}, {"destinMAC", &RuleSet::RESET_DESTINMAC},
    {"snmpinItf", &RuleSet::RESET_SNMPINITF}, {"snmpouItf", &RuleSet::RESET_SNMPOUITF},
    {"asnSource", &RuleSet::RESET_ASNSOURCE}, {"asnDestin", &RuleSet::RESET_ASNDESTIN},
};

}  // namespace

void setDefaultKeyConf(RuleSet& rs) {
  for (const KeyFlag& k : kFlags) rs.*k.flag = 0;
}

int read_keyopts(RuleSet& rs, const char* CONF_FILE) {
  FILE* fp = fopen(CONF_FILE, "r");
  if (fp == nullptr) {
    printf("The keyopt config file %s does NOT exist. no reset\n", CONF_FILE);
    return 0;
  }
  setDefaultKeyConf(rs);
  qx_conf::ConfigLines lines(fp, 255);
  char f[2][32];
  int n = 0;
  while (lines.next()) {
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(CONF_FILE, lines);
      continue;
    }
    parseStr_bySep(lines.c_str(), " \t\n", &f[0][0], 2, 32, &n);
    if (n == 0) continue;
    const KeyFlag* hit = nullptr;
    for (const KeyFlag& k : kFlags)
      if (strcmp(f[0], k.name) == 0) hit = &k;
    if (hit == nullptr) {
      printf("Wrong column name:%s in %s\n", f[0], CONF_FILE);
      continue;
    }
    if (n < 2) {
      // Never take a value left over from an earlier line.
      printf("In %s, %s has no value; it is set to 0\n", CONF_FILE, f[0]);
      rs.*hit->flag = 0;
      continue;
    }
    rs.*hit->flag = qx_conf::conf_int(f[1]);
  }
  fclose(fp);
  return 0;
}
