#include "baseline/rule_switcher.h"

#include <cstdio>

void RuleSwitcher::add_set(std::string network, std::string port, std::string keyopts,
                           std::string network6, std::string port6) {
  sets_.push_back({std::move(network), std::move(port), std::move(keyopts), std::move(network6),
                   std::move(port6)});
}

RuleBlockFiles RuleSwitcher::files(unsigned k) const {
  const SetFiles& f = sets_[k];
  return {f.network.c_str(), f.port.c_str(), f.keyopts.c_str(), f.network6.c_str(),
          f.port6.c_str()};
}

int RuleSwitcher::switch_to(RuleSet& rs, int k) {
  const int from = in_force_;
  printf("change conf file to rule %d\n", k + 1);
  const int status = load_rule_block(rs, files(static_cast<unsigned>(k)), ipv6_);
  if (status != 0) {
    // The new set never took effect: the next dump must not announce it.
    fflush(stdout);
    return status;
  }
  in_force_ = k;
  change_ = DumpRuleChange{true, from + 1, k + 1};
  return 0;
}

void RuleSwitcher::take_change(DumpRuleChange* out) {
  if (change_.changed) *out = change_;
  change_ = DumpRuleChange{};
}
