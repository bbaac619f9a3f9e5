// The collectors' command line, read into one value before anything starts.
//
// Two forms. A first argument that is a long option (`--listen ...`) means
// the named form, whatever the count. Otherwise 22 arguments or more are the
// positional form, which the installed units and operators' start scripts
// use: eleven option/value pairs in a fixed order whose option words are
// never compared (scripts in the field write other words); words after them are
// ignored (and named, so that an operator sees it). The named form
// (`--listen 127.0.0.1:2055 --prefix out/pkt ...`, any order) is checked
// strictly: an unknown option, a missing value, a number that does not parse
// or an unknown user or group is refused with a message naming the option.
// Values that both forms share (address, port, interval, hash size) are then
// checked by start-up, with the same messages for both forms (the ones
// operators' scripts and the manual name).
#pragma once

#include <string>
#include <vector>

// What the command line asks for.
enum class CliAction {
  Run,      // start a collector with `settings`
  Usage,    // too few arguments: the usage text, status -1
  Help,     // --help or -h alone: the help text, status 0
  Version,  // --version alone: the version line, status 0
  Error,    // a named option was refused: `error`, status 2
};

struct CliSettings {
  bool named = false;         // the named form was used
  std::string listen_text;    // listening address as given (messages quote it whole)
  long port = 0;              // listening port, unchecked
  std::string final_prefix;   // -d / --prefix
  std::string working_log;    // -w / --working-log
  long hash_size = 0;         // -hs / --hash-size, unchecked
  std::string hash_size_text; // as given, for its message
  long max_duration = 0;      // -md / --max-duration
  long interval = 0;          // -ad / --interval, unchecked
  int owner = 0;              // -uid / --owner, resolved
  int group = 0;              // -gid / --group, resolved
  std::string baseline_conf;  // -basec / --config
  std::string stats_file;     // --stats-file; empty: none
  std::string allow_file;     // --allow; empty: none
  // positional form: the words after the 22nd argument, which it ignores
  std::vector<std::string> ignored;
  std::string instance;       // --instance; empty: the default
  std::vector<std::string> alert_command;  // --alert-command, split into words
  std::vector<std::string> dump_command;   // --dump-command, split into words
  int hook_timeout = 10;      // --hook-timeout
  // The IPv6 series (quorix_nf): on when both paths are given.
  std::string final_prefix6;  // --prefix6
  std::string working_log6;   // --working-log6
  long hash_size6 = -1;       // --hash-size6; -1: the IPv4 table's size
  // Sampling: --sampling auto|off (empty: off), --sampling-rates FILE
  // (empty: none; needs auto), --sampling-unknown keep|drop (empty: keep).
  bool sampling = false;
  std::string sampling_rates;
  bool sampling_drop_unknown = false;
};

struct CliResult {
  CliAction action = CliAction::Usage;
  CliSettings settings;
  std::string error;  // for Error: the message lines, each ending in a newline
};

// Exit status of a refused named option.
constexpr int kCliErrorStatus = 2;

// Reads the command line. Pure but for the user and group database lookups
// (getpwnam, getgrnam) and the defaults of --owner/--group (the effective
// user and group of the process).
CliResult parse_command_line(int argc, char* const* argv);

// Resolves --owner/--group values: a decimal ID, or a name looked up in the
// user or group database. False with a message in *err when neither fits.
bool resolve_user(const std::string& text, int* uid, std::string* err);
bool resolve_group(const std::string& text, int* gid, std::string* err);
