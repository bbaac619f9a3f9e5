#include "rules/key_options.h"

#include <cstdio>
#include <cstring>

#include "base/conf_num.h"
#include "base/config_line.h"

using qx_rules::KeyOptions;

namespace {

// The keys the file names the options by.
struct KeyFlag {
  const char* name;
  int KeyOptions::*flag;
};

const KeyFlag kFlags[] = {
    {"sourceMAC", &KeyOptions::source_mac},      {"destinMAC", &KeyOptions::dest_mac},
    {"snmpinItf", &KeyOptions::input_interface}, {"snmpouItf", &KeyOptions::output_interface},
    {"asnSource", &KeyOptions::source_as},       {"asnDestin", &KeyOptions::dest_as},
};

}  // namespace

int read_key_options(RuleSet& rs, const char* path) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    printf("The keyopt config file %s does NOT exist. no reset\n", path);
    return 0;
  }
  rs.keys = KeyOptions{};
  qx_conf::ConfigLines lines(fp, 255);
  char f[2][32];
  int n = 0;
  while (lines.next()) {
    if (lines.comment()) continue;
    if (lines.too_long()) {
      qx_conf::print_line_too_long(path, lines);
      continue;
    }
    split_fields(lines.c_str(), " \t\n", &f[0][0], 2, 32, &n);
    if (n == 0) continue;
    const KeyFlag* hit = nullptr;
    for (const KeyFlag& k : kFlags)
      if (strcmp(f[0], k.name) == 0) hit = &k;
    if (hit == nullptr) {
      printf("Wrong column name:%s in %s\n", f[0], path);
      continue;
    }
    if (n < 2) {
      // Never take a value left over from an earlier line.
      printf("In %s, %s has no value; it is set to 0\n", path, f[0]);
      rs.keys.*hit->flag = 0;
      continue;
    }
    rs.keys.*hit->flag = qx_conf::conf_int(f[1]);
  }
  fclose(fp);
  return 0;
}
