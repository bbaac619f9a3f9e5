#include "rules/rule_block.h"

#include <cstdio>

#include "rules/key_options.h"
#include "rules/network_rules.h"
#include "rules/port_rules.h"
#include "rules/rules6_files.h"

int load_rule_block(RuleSet& rs, const RuleBlockFiles& files, bool ipv6) {
  printf("network conf=%s\n", files.network);
  if (int st = read_network_rules(rs, files.network); st != 0) return st;
  printf("port conf=%s\n", files.port);
  if (int st = read_port_rules(rs, files.port); st != 0) return st;
  printf("keyopts conf=%s\n", files.keyopts);
  if (int st = read_key_options(rs, files.keyopts); st != 0) return st;
  return ipv6 ? load_rules6(rs, files.network6, files.port6) : 0;
}
