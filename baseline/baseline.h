// The traffic baseline: one step per dump instant samples the hour,
// builds the learned table when an hour ends, judges the step against the
// hour's baseline, and switches rule sets when transactions stay outside
// their band. Owned by the collector and used on the receive thread only.
//
// The parts: the learned table (LearnedTable), the collected hour
// (HourSamples) and the alert state (AlertState); the rule switching is
// this class's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "baseline/alert_state.h"
#include "baseline/baseline_constants.h"
#include "baseline/baseline_settings.h"
#include "baseline/hour_samples.h"
#include "baseline/learned_table.h"
#include "baseline/rule_switcher.h"
#include "format/dump_records.h"
#include "rules/rule_block.h"
#include "rules/rule_set.h"

class Baseline {
 public:
  // --- Configuration -------------------------------------------------------
  BaselineSettings& settings() { return settings_; }
  const BaselineSettings& settings() const { return settings_; }
  // The baseline configuration file: its settings and rule sets. 1 on
  // success, 0 after a message.
  int read_conf(const char* conf_file);

  // The files of one rule set (k below rule_sets()); the IPv6 ones empty
  // when the block names none.
  unsigned rule_sets() const { return switcher_.sets(); }
  RuleBlockFiles rule_files(unsigned k) const { return switcher_.files(k); }
  void clear_rule_sets() { switcher_.clear_sets(); }
  // One more rule set, coarser than those before it.
  void add_rule_set(std::string network, std::string port, std::string keyopts,
                    std::string network6 = "", std::string port6 = "") {
    switcher_.add_set(std::move(network), std::move(port), std::move(keyopts), std::move(network6),
                      std::move(port6));
  }
  // A switch reads the IPv6 rules too (the collector keeps the IPv6 series).
  void switch_ipv6_rules() { switcher_.read_ipv6(); }
  bool switches_ipv6_rules() const { return switcher_.reads_ipv6(); }

  // --- The steps -----------------------------------------------------------
  // Start-up state: empty tables, the hour of now collected.
  void start();
  // Start-up report of the hour of now: its own baseline or the nearest
  // earlier hour that has one.
  void find_start_hour();
  // Traffic counted since the last step.
  void add_counts(double trans, double bytes) { samples_.add_counts(trans, bytes); }
  // The step at a dump instant. Returns 0, or the exit status the collector
  // must end with (as at SIGTERM) when a new rule set cannot be read.
  int step(RuleSet& rs);
  // At the end: the collected hour built and the table saved.
  void save_on_quit();
  // Alerts and rule switching against the hour's own baseline or the
  // alternative one; a switch reads the new set into rs. Returns 0, or the
  // exit status as step.
  int apply(RuleSet& rs, bool use_alternative);
  // Nearest earlier hour of the week with a baseline, kept as the
  // alternative; -1 when there is none.
  int search_alternative(int day, int hour);
  // Builds the learned hour of wday/hour from the collected samples.
  void build_hour(uint32_t wday, uint32_t hour, bool with_old, int64_t t);

  // --- Files ---------------------------------------------------------------
  // The data file (missing: a new baseline is built). 1 when read or absent.
  int read_data_file(const char* file);
  // The same from text in memory; name stands for the file in messages.
  int read_data_text(const std::string& text, const char* name);
  // The table into the data file, replacing it whole. 1 on success.
  int save_data_file(const char* file);
  // What save_data_file writes.
  std::string data_text() const;
  // One built hour appended to the history file. 1 on success.
  int append_history(const char* file, int64_t t, int wday, int hour, const HourFigures& f);

  // --- State ---------------------------------------------------------------
  const LearnedTable& table() const { return table_; }
  LearnedTable& table() { return table_; }
  const HourSamples& samples() const { return samples_; }
  HourSamples& samples() { return samples_; }
  AlertState& alert_state() { return alerts; }
  const AlertState& alert_state() const { return alerts; }
  // Steps sample at this factor of a minute (60 / interval).
  double duration_factor() const { return duration_factor_; }
  void set_duration_factor(double f) { duration_factor_ = f; }
  // The alternative hour in use (-1: none) and its figures.
  int alternative_hour() const { return alternative_hour_; }
  const HourFigures& alternative() const { return alternative_; }

  // The rule set in force (0: the finest). Setting it loads nothing.
  int rule_in_force() const { return switcher_.in_force(); }
  void set_rule_in_force(int k) { switcher_.set_in_force(k); }
  // Consecutive steps above / below the transaction band.
  unsigned steps_above() const { return switcher_.steps_above(); }
  unsigned steps_below() const { return switcher_.steps_below(); }
  void reset_switch_counts() { switcher_.reset_steps(); }

  // The header fields pending for the next dump: the rule-change one here,
  // the alert ones in the alert state.
  bool rule_change_pending() const { return switcher_.change_pending(); }
  const DumpRuleChange& rule_change() const { return switcher_.change(); }
  // Hands the pending fields to the next dump (each left alone when none
  // is pending); none is pending after.
  void take_header_fields(DumpAlert* entry, DumpAlert* traffic, DumpRuleChange* rule_change);
  // Pending fields as given.
  void set_header_fields(const DumpAlert& entry, const DumpAlert& traffic,
                         const DumpRuleChange& rule_change = {});

 private:
  bool debug_on() const;
  void debug_flush() const;
  double file_value(double per_sample) const;
  int read_data_from(FILE* fp, const char* file);
  void append_data_line(std::string& out, int day, int hour, uint32_t builds,
                        const HourFigures& f) const;
  void build_from_samples(uint32_t wday, uint32_t hour, bool with_old, int64_t t);
  void print_built_hour(uint32_t wday, uint32_t hour, const HourFigures& f, bool with_old,
                        int64_t t);
  int step_in_hour(RuleSet& rs, const struct tm& lt);
  int step_new_hour(RuleSet& rs, const struct tm& lt, int64_t t);
  int judge_transactions(RuleSet& rs, const HourFigures& base, double upper, double lower,
                         int64_t t);
  void judge_traffic(const HourFigures& base, double upper, double lower, int64_t t);
  int switch_rule(RuleSet& rs, int k);
  void finish_collected_hour(int64_t t);
  void save_if_changed(int64_t t);
  bool set_common(int key, const char* v);
  class ConfReader;  // the configuration file's walk (baseline_conf.cpp)

  BaselineSettings settings_;
  LearnedTable table_;
  HourSamples samples_;
  double duration_factor_ = 0;
  int alternative_hour_ = -1;
  HourFigures alternative_;

  RuleSwitcher switcher_;

  AlertState alerts;

  // Time of the baseline step in progress, -1 outside a step. The
  // evaluation uses the step's own reading of the clock, so a step that
  // straddles an hour boundary is judged against the hour it was sampled in.
  int64_t step_time_ = -1;
  // Steps taken since start; the first covers only part of its span.
  uint64_t steps_ = 0;
  bool partial_step_ = false;
};
