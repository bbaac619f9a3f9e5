#include "rules/readKeyopts.h"

#include <cstdio>
#include <cstring>

#include "rules/conf_num.h"
#include "rules/config_line.h"
#include "rules/readNetwork.h"

int RESET_SOURCEMAC = 0;
int RESET_DESTINMAC = 0;
int RESET_SNMPINITF = 0;
int RESET_SNMPOUITF = 0;
int RESET_ASNSOURCE = 0;
int RESET_ASNDESTIN = 0;

namespace {

struct KeyFlag {
  const char* name;
  int* flag;
};

const KeyFlag kFlags[] = {
    {"sourceMAC", &RESET_SOURCEMAC}, {"destinMAC", &RESET_DESTINMAC},
    {"snmpinItf", &RESET_SNMPINITF}, {"snmpouItf", &RESET_SNMPOUITF},
    {"asnSource", &RESET_ASNSOURCE}, {"asnDestin", &RESET_ASNDESTIN},
};

}  // namespace

void setDefaultKeyConf() {
  for (const KeyFlag& k : kFlags) *k.flag = 0;
}

int read_keyopts(const char* CONF_FILE) {
  FILE* fp = fopen(CONF_FILE, "r");
  if (fp == nullptr) {
    printf("The keyopt config file %s does NOT exist. no reset\n", CONF_FILE);
    return 0;
  }
  setDefaultKeyConf();
  qx_rules::ConfigLines lines(fp, 255);
  char f[2][32];
  int n = 0;
  while (lines.next()) {
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_rules::print_line_too_long(CONF_FILE, lines);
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
      *hit->flag = 0;
      continue;
    }
    *hit->flag = qx_rules::conf_int(f[1]);
  }
  fclose(fp);
  return 0;
}
