// The rule switcher: the rule sets the baseline configuration names (finest
// first), which one is in force, how many steps in a row the transactions
// stayed above or below their band, and the "RC" header field a switch
// leaves for the next dump.
#pragma once

#include <string>
#include <vector>

#include "format/dump_records.h"
#include "rules/rule_block.h"
#include "rules/rule_set.h"

class RuleSwitcher {
 public:
  // --- The rule sets -------------------------------------------------------
  void clear_sets() { sets_.clear(); }
  // One more set, coarser than those before it; the IPv6 files may be empty.
  void add_set(std::string network, std::string port, std::string keyopts, std::string network6,
               std::string port6);
  unsigned sets() const { return static_cast<unsigned>(sets_.size()); }
  // The files of set k (below sets()).
  RuleBlockFiles files(unsigned k) const;
  // A switch reads the IPv6 rules too (the collector keeps the IPv6 series).
  void read_ipv6() { ipv6_ = true; }
  bool reads_ipv6() const { return ipv6_; }

  // --- The set in force and the steps that lead to a switch ---------------
  int in_force() const { return in_force_; }
  void set_in_force(int k) { in_force_ = k; }
  // A step above the band (ends a run below) or below it (ends a run
  // above); each returns the length of its run so far.
  unsigned step_above() {
    below_ = 0;
    return ++above_;
  }
  unsigned step_below() {
    above_ = 0;
    return ++below_;
  }
  unsigned steps_above() const { return above_; }
  unsigned steps_below() const { return below_; }
  void reset_steps() { above_ = below_ = 0; }

  // Reads set k into rs and puts it in force, announced by "change conf file
  // to rule N". Returns 0, or the failing reader's status: the set in force
  // stays as it was and no change is announced.
  int switch_to(RuleSet& rs, int k);

  // --- The "RC" header field ----------------------------------------------
  bool change_pending() const { return change_.changed; }
  const DumpRuleChange& change() const { return change_; }
  // The pending change into *out (left alone when none), then none pending.
  void take_change(DumpRuleChange* out);
  void set_change(const DumpRuleChange& c) { change_ = c; }

 private:
  struct SetFiles {
    std::string network, port, keyopts, network6, port6;
  };
  std::vector<SetFiles> sets_;
  bool ipv6_ = false;
  int in_force_ = 0;
  unsigned above_ = 0;
  unsigned below_ = 0;
  DumpRuleChange change_;
};
