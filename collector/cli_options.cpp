/*
 * Turns argv into one CliResult: which action to take and, for a run, the settings.
 * parse_command_line first catches a lone help or version word. It then sends a first word
 * starting with "--" to NamedParser and argc of 23 or more to positional; anything else keeps the
 * default Usage action. NamedParser drives getopt_long through the option table and passes each
 * value to a take_ method that checks it and stores it in r_. After the loop it checks required
 * options and combinations, and any refusal replaces r_ with an Error result carrying the message.
 * resolve_user and resolve_group turn --owner and --group values into numeric IDs.
 */
#include "collector/cli_options.h"

#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "collector/hook_runner.h"

namespace {

// Positional numbers read as atol/atoi do (leading blanks, sign, digits;
// text without digits is 0), clamped instead of overflowing.
long positional_long(const char* s) { return strtol(s, nullptr, 10); }

// strtol already clamps to LONG_MIN or LONG_MAX on overflow; this clamps again to int, so
// "99999999999" gives INT_MAX.
int positional_int(const char* s) {
  long v = positional_long(s);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Values sit at the even indexes 2 to 22, each after an option word that is never read; argc of at
// least 23 guarantees argv[22] exists.
CliResult positional(int argc, char* const* argv) {
  CliResult r;
  r.action = CliAction::Run;
  CliSettings& s = r.settings;
  s.listen_text = argv[2];
  s.port = positional_long(argv[4]);
  s.final_prefix = argv[8];
  s.working_log = argv[10];
  s.hash_size = positional_long(argv[12]);
  s.hash_size_text = argv[12];
  s.max_duration = positional_long(argv[14]);
  s.interval = positional_long(argv[16]);
  s.owner = positional_int(argv[18]);
  s.group = positional_int(argv[20]);
  s.baseline_conf = argv[22];
  for (int i = 23; i < argc; ++i) s.ignored.emplace_back(argv[i]);
  return r;
}

// A whole decimal integer with an optional sign that fits a long; nothing
// else (no blanks, no trailing text, no empty string).
bool strict_long(const char* s, long* out) {
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  // A sign alone or an empty string fails here, and any non-digit after the sign fails the loop,
  // so "+12" and "-5" pass while " 5", "5s" and "+" do not.
  if (*p == '\0') return false;
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // Cleared first so that an ERANGE seen below can only come from this strtol call.
  errno = 0;
  long v = strtol(s, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal ID of a user or group: 0 .. 2^32 - 2 (all ones means "no change"
// to chown, never a real owner).
bool numeric_id(const std::string& s, int* out) {
  // At most ten digits keep strtoull within range, so the only value test needed is the upper
  // bound.
  if (!all_digits(s) || s.size() > 10) return false;
  unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  if (v >= 0xFFFFFFFFull) return false;
  *out = static_cast<int>(static_cast<unsigned>(v));
  return true;
}

// IDs start at 1000 so none equals a character getopt_long returns on its own, '?' and ':' among
// them; kVersion is the largest and sizes the given array in run.
enum OptId {
  kListen = 1000,
  kPrefix,
  kWorkingLog,
  kHashSize,
  kMaxDuration,
  kInterval,
  kOwner,
  kGroup,
  kConfig,
  kStatsFile,
  kAllow,
  kInstance,
  kAlertCommand,
  kDumpCommand,
  kHookTimeout,
  kPrefix6,
  kWorkingLog6,
  kHashSize6,
  kSampling,
  kSamplingRates,
  kSamplingUnknown,
  kHelp,
  kVersion,
};

const struct option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"prefix", required_argument, nullptr, kPrefix},
    {"working-log", required_argument, nullptr, kWorkingLog},
    {"hash-size", required_argument, nullptr, kHashSize},
    {"max-duration", required_argument, nullptr, kMaxDuration},
    {"interval", required_argument, nullptr, kInterval},
    {"owner", required_argument, nullptr, kOwner},
    {"group", required_argument, nullptr, kGroup},
    {"config", required_argument, nullptr, kConfig},
    {"stats-file", required_argument, nullptr, kStatsFile},
    {"allow", required_argument, nullptr, kAllow},
    {"instance", required_argument, nullptr, kInstance},
    {"alert-command", required_argument, nullptr, kAlertCommand},
    {"dump-command", required_argument, nullptr, kDumpCommand},
    {"hook-timeout", required_argument, nullptr, kHookTimeout},
    {"prefix6", required_argument, nullptr, kPrefix6},
    {"working-log6", required_argument, nullptr, kWorkingLog6},
    {"hash-size6", required_argument, nullptr, kHashSize6},
    {"sampling", required_argument, nullptr, kSampling},
    {"sampling-rates", required_argument, nullptr, kSamplingRates},
    {"sampling-unknown", required_argument, nullptr, kSamplingUnknown},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

const char* long_name(int id) {
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == id) return o->name;
  }
  return "?";
}

class NamedParser {
 public:
  NamedParser(int argc, char* const* argv) : argc_(argc), argv_(argv), prog_(argv[0]) {}

  CliResult run() {
    r_.action = CliAction::Run;
    r_.settings.named = true;
    // getopt_long keeps its state in globals: start it afresh, stop at the
    // first argument that is not an option (nothing is permuted), and let
    // this parser word every message.
    optind = 0;
    opterr = 0;
    bool given[kVersion + 1] = {};
    for (;;) {
      int longindex = -1;
      // The leading ':' in the option string makes getopt_long return ':' for a missing value
      // rather than '?', which lets the two cases below get different messages.
      int c = getopt_long(argc_, argv_, "+:", kLongOptions, &longindex);
      if (c == -1) break;
      if (c == '?') {
        // optopt is nonzero when an unknown short option such as "-x" was seen; for an unknown
        // long option it is zero and the whole word is quoted from argv[optind - 1].
        if (optopt != 0) return fail(std::string("unrecognized option '-") + char(optopt) + "'");
        return fail("unrecognized option '" + std::string(argv_[optind - 1]) + "'");
      }
      if (c == ':') {
        return fail("option '" + std::string(argv_[optind - 1]) + "' requires a value");
      }
      // Help or version wins over everything read so far, discarding it, though a refusal earlier
      // on the line has already returned.
      if (c == kHelp || c == kVersion) {
        r_ = CliResult{};
        r_.action = c == kHelp ? CliAction::Help : CliAction::Version;
        return r_;
      }
      // Each option may appear once: "--interval 5 --interval 6" is refused.
      if (given[c]) return fail(opt(c) + " given twice");
      given[c] = true;
      // When take returns false, refuse has already stored an Error result in r_.
      if (!take(c, optarg)) return r_;
    }
    // Since parsing stops at the first non-option, any word left over is an error rather than a
    // value.
    if (optind < argc_) {
      return fail("unexpected argument '" + std::string(argv_[optind]) + "'");
    }
    for (int id : {kListen, kPrefix, kWorkingLog, kHashSize, kMaxDuration, kInterval, kConfig}) {
      if (!given[id]) return fail("missing " + opt(id));
    }
    if (given[kPrefix6] != given[kWorkingLog6])
      return fail(opt(kPrefix6) + " and " + opt(kWorkingLog6) + " go together");
    if (given[kHashSize6] && !given[kPrefix6])
      return fail(opt(kHashSize6) + " needs " + opt(kPrefix6) + " and " + opt(kWorkingLog6));
    // This tests the final values: an empty --sampling-rates always passes, and a non-empty one
    // passes only if --sampling auto appears anywhere on the line.
    if (!r_.settings.sampling_rates.empty() && !r_.settings.sampling)
      return fail(opt(kSamplingRates) + " needs " + opt(kSampling) + " auto");
    if (!given[kOwner]) r_.settings.owner = static_cast<int>(geteuid());
    if (!given[kGroup]) r_.settings.group = static_cast<int>(getegid());
    return r_;
  }

 private:
  static std::string opt(int id) { return std::string("--") + long_name(id); }

  // Every refusal goes through here; the partly filled settings are dropped, so the caller sees
  // only the action and the two-line message.
  CliResult fail(const std::string& what) {
    r_ = CliResult{};
    r_.action = CliAction::Error;
    r_.error = prog_ + ": " + what + "\nTry '" + prog_ + " --help' for more information.\n";
    return r_;
  }

  bool refuse(int id, const std::string& value, const std::string& why) {
    fail(opt(id) + " '" + value + "': " + why);
    return false;
  }

  bool take(int id, const char* value) {
    const std::string v = value;
    switch (id) {
      case kListen: return take_listen(v);
      case kPrefix:
      case kWorkingLog:
      case kConfig:
      case kStatsFile:
      case kAllow:
      case kPrefix6:
      case kWorkingLog6: return take_file_name(id, v);
      case kInstance: return take_instance(v);
      case kAlertCommand:
      case kDumpCommand: return take_command(id, v);
      case kSampling:
      case kSamplingRates:
      case kSamplingUnknown: return take_sampling(id, v);
      case kHookTimeout:
      case kHashSize:
      case kHashSize6:
      case kMaxDuration:
      case kInterval: return take_number(id, v);
      case kOwner:
      case kGroup: {
        CliSettings& s = r_.settings;
        std::string err;
        bool ok = id == kOwner ? resolve_user(v, &s.owner, &err) : resolve_group(v, &s.group, &err);
        if (!ok) return refuse(id, v, err);
        return true;
      }
      default:
        return refuse(id, v, "not handled");
    }
  }

  bool take_listen(const std::string& v) {
    // The last colon splits the value, so an IPv6 address keeps its own colons: "::1:2055" gives
    // address "::1" and port 2055. The port is checked only as a number here, not for its range.
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) return refuse(kListen, v, "expected ADDRESS:PORT");
    std::string port = v.substr(colon + 1);
    long p = 0;
    if (!strict_long(port.c_str(), &p)) return refuse(kListen, v, "the port is not a number");
    r_.settings.listen_text = v.substr(0, colon);
    r_.settings.port = p;
    return true;
  }

  bool take_file_name(int id, const std::string& v) {
    static const struct {
      int id;
      // Pointers to members map each file option to its field, so one body stores all seven.
      std::string CliSettings::*name;
    } kFiles[] = {{kPrefix, &CliSettings::final_prefix},   {kWorkingLog, &CliSettings::working_log},
                  {kConfig, &CliSettings::baseline_conf},  {kStatsFile, &CliSettings::stats_file},
                  {kAllow, &CliSettings::allow_file},      {kPrefix6, &CliSettings::final_prefix6},
                  {kWorkingLog6, &CliSettings::working_log6}};
    // An empty stats file is none, so a service unit can pass a setting
    // left empty.
    if (v.empty() && id != kStatsFile) return refuse(id, v, "an empty file name");
    for (const auto& f : kFiles)
      if (f.id == id) r_.settings.*(f.name) = v;
    return true;
  }

  bool take_instance(const std::string& v) {
    if (v.empty()) return refuse(kInstance, v, "an empty name");
    for (char ch : v) {
      // The cast makes bytes from 0x80 up count as printable, so UTF-8 names are accepted; only
      // bytes below 0x20 and DEL are refused.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
        return refuse(kInstance, v, "a control character in the name");
    }
    r_.settings.instance = v;
    return true;
  }

  bool take_command(int id, const std::string& v) {
    std::string err;
    std::vector<std::string>& words = id == kAlertCommand ? r_.settings.alert_command : r_.settings.dump_command;
    words.clear();
    // empty or blank: no command, as for an empty setting of a unit
    if (v.find_first_not_of(" \t\n") == std::string::npos) return true;
    if (!split_command(v, &words, &err)) return refuse(id, v, err);
    return true;
  }

  // An empty value is the default (off, none, keep), so that a unit can pass
  // a setting left empty.
  bool take_sampling(int id, const std::string& v) {
    CliSettings& s = r_.settings;
    if (id == kSamplingRates) {
      s.sampling_rates = v;
    } else if (id == kSampling) {
      if (v != "auto" && v != "off" && !v.empty()) return refuse(id, v, "expected auto or off");
      // Any accepted value other than "auto", the empty one included, turns sampling off.
      s.sampling = v == "auto";
    } else {
      if (v != "keep" && v != "drop" && !v.empty()) return refuse(id, v, "expected keep or drop");
      s.sampling_drop_unknown = v == "drop";
    }
    return true;
  }

  bool take_number(int id, const std::string& v) {
    CliSettings& s = r_.settings;
    const char* value = v.c_str();
    switch (id) {
      case kHookTimeout: {
        long t = 0;
        if (!strict_long(value, &t) || t < 1 || t > 86400)
          return refuse(id, v, "not a number of seconds from 1 to 86400");
        s.hook_timeout = static_cast<int>(t);
        return true;
      }
      case kHashSize:
        // strict_long writes straight into the setting; the text is kept alongside for a later
        // message.
        if (!strict_long(value, &s.hash_size)) return refuse(id, v, "not a number");
        s.hash_size_text = v;
        return true;
      case kHashSize6:
        // The setting is written before the range test, but a refusal discards all settings
        // through fail.
        if (!strict_long(value, &s.hash_size6) || s.hash_size6 < 0 || s.hash_size6 > 0x7FFFFFFF)
          return refuse(id, v, "not a number of slots from 0 to 2147483647");
        return true;
      case kMaxDuration:
        if (!strict_long(value, &s.max_duration) || s.max_duration < 0 || s.max_duration > INT_MAX)
          return refuse(id, v, "not a number of seconds from 0 to 2147483647");
        return true;
      default:  // kInterval
        if (!strict_long(value, &s.interval)) return refuse(id, v, "not a number");
        return true;
    }
  }

  int argc_;
  char* const* argv_;
  std::string prog_;
  CliResult r_;
};

}  // namespace

bool resolve_user(const std::string& text, int* uid, std::string* err) {
  if (numeric_id(text, uid)) return true;
  // All-digit text that numeric_id refused is too large for an ID; it is reported as such rather
  // than looked up as a name, and the empty string is refused here too.
  if (text.empty() || all_digits(text)) {
    *err = "not a user ID";
    return false;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwnam_r returns an error number instead of setting errno, which is why rc goes to strerror;
  // a missing user is rc 0 with found left null.
  int rc = getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    *err = rc != 0 ? std::string("user lookup failed: ") + strerror(rc) : "no such user";
    return false;
  }
  *uid = static_cast<int>(found->pw_uid);
  return true;
}

bool resolve_group(const std::string& text, int* gid, std::string* err) {
  // Same steps as resolve_user, against the group database.
  if (numeric_id(text, gid)) return true;
  if (text.empty() || all_digits(text)) {
    *err = "not a group ID";
    return false;
  }
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  int rc = getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    *err = rc != 0 ? std::string("group lookup failed: ") + strerror(rc) : "no such group";
    return false;
  }
  *gid = static_cast<int>(found->gr_gid);
  return true;
}

CliResult parse_command_line(int argc, char* const* argv) {
  if (argc == 2) {
    const std::string a = argv[1];
    if (a == "--help" || a == "-h") return CliResult{CliAction::Help, {}, {}};
    if (a == "--version") return CliResult{CliAction::Version, {}, {}};
  }
  // A long option first means the named form at any length (all its
  // options together exceed 22 words). The positional form's option words
  // are never compared, but its first is -i: only a first word starting
  // with "--" is taken from it.
  if (argc >= 2 && strncmp(argv[1], "--", 2) == 0 && argv[1][2] != '\0') {
    return NamedParser(argc, argv).run();
  }
  // A bare "--" first word is not taken as the named form and falls to this count, so with 23 or
  // more words it is read positionally.
  if (argc >= 23) return positional(argc, argv);
  // Fewer words give the default result, whose action is Usage.
  return CliResult{};
}
