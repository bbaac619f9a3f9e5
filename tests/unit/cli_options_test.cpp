// The command line read into settings: the positional form with its option
// words never compared, the named form checked strictly, help and version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collector/cli_options.h"
#include "collector/help_text.h"

namespace {

// The program name is prepended and a null-terminated argv is built from pointers into args. args
// is taken by value, so those pointers stay valid for the whole call; argc leaves out the trailing
// null.
CliResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qx_nf");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Eleven word/value pairs, 22 items, in fixed order. Tests poke values by index: 11 is the -hs
// value, 15 the -ad value and 17 the -uid value.
std::vector<std::string> positional_args() {
  return {"-i",  "10.1.2.3", "-p",  "2055", "-v",  "5",  "-d",    "out/pkt",
          "-w",  "out/work", "-hs", "4096", "-md", "60", "-ad",   "600",
          "-uid", "17",      "-gid", "18",  "-basec", "base.conf"};
}

// Seven pairs, 14 items. Odd indices hold the values: 1 listen, 3 prefix, 5 working log, 7 hash
// size, 9 max duration, 11 interval, 13 config.
std::vector<std::string> named_args() {
  return {"--listen", "10.1.2.3:2055", "--prefix", "out/pkt", "--working-log", "out/work",
          "--hash-size", "4096", "--max-duration", "60", "--interval", "600",
          "--config", "base.conf"};
}

TEST(CommandLineForms, HelpVersionAndUsageAreTellApart) {
  struct Case {
    std::vector<std::string> args;
    CliAction want;
  } cases[] = {
      {{}, CliAction::Usage},
      {{"--help"}, CliAction::Help},
      {{"-h"}, CliAction::Help},
      {{"--version"}, CliAction::Version},
      {{"-h", "x"}, CliAction::Usage},        // -h only alone
      {{"--"}, CliAction::Usage},
      {{"-v"}, CliAction::Usage},
      {{"-i", "10.0.0.1", "-p", "2055"}, CliAction::Usage},  // a positional form cut short
      {{"--prefix", "x", "--help"}, CliAction::Help},         // GNU habit in the named form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.args).action, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  std::vector<std::string> a = positional_args();
  // One short of the 22 the positional form needs, so the result is Usage rather than a partial
  // Run.
  a.pop_back();  // 21 arguments
  EXPECT_EQ(parse(a).action, CliAction::Usage);
}

TEST(CommandLineForms, PositionalValuesByPositionWhateverTheWords) {
  std::vector<std::string> a = positional_args();
  // words are never compared, but for the first: "--..." there means the named form
  a[0] = "-x";
  // Every option word from index 2 on becomes "--listen". The form stays positional because only
  // the first word is looked at.
  for (size_t i = 2; i < a.size(); i += 2) a[i] = "--listen";
  a[11] = " 12abc";   // atol: leading blanks, digits up to the first other character
  a[15] = "x";        // no digits: 0
  a[17] = "99999999999";  // int clamps
  a.push_back("extra");
  CliResult r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run);
  const CliSettings& s = r.settings;
  EXPECT_FALSE(s.named);
  EXPECT_EQ(s.listen_text, "10.1.2.3");
  EXPECT_EQ(s.port, 2055);
  EXPECT_EQ(s.final_prefix, "out/pkt");
  EXPECT_EQ(s.working_log, "out/work");
  EXPECT_EQ(s.hash_size, 12);
  EXPECT_EQ(s.hash_size_text, " 12abc");
  EXPECT_EQ(s.max_duration, 60);
  // The -ad value "x" has no digits, so interval is 0.
  EXPECT_EQ(s.interval, 0);
  // 99999999999 is clamped to 2147483647, the largest int.
  EXPECT_EQ(s.owner, 2147483647);
  EXPECT_EQ(s.group, 18);
  EXPECT_EQ(s.baseline_conf, "base.conf");
  // The positional form has no slot for a stats file, so it stays empty.
  EXPECT_EQ(s.stats_file, "");
  EXPECT_EQ(s.ignored, std::vector<std::string>{"extra"});
  EXPECT_TRUE(parse(positional_args()).settings.ignored.empty());
}

// Every named option as two words is 22 arguments or more, the positional
// form's count: a long option first decides.
TEST(CommandLineForms, LongOptionFirstIsTheNamedFormAtAnyLength) {
  // Ten more items on the 14 named ones make 24, including a second --max-duration pair.
  std::vector<std::string> a = named_args();
  for (const char* more : {"--owner", "17", "--group", "18", "--stats-file", "s.prom", "--allow",
                           "allow.conf", "--max-duration", "61"}) {
    a.push_back(more);
  }
  CliResult r = parse(a);  // 24 arguments, --max-duration twice
  EXPECT_EQ(r.action, CliAction::Error);
  EXPECT_NE(r.error.find("--max-duration given twice"), std::string::npos) << r.error;
  // Dropping the repeated pair leaves 22 arguments, the positional count, yet the leading
  // "--listen" still selects the named form.
  a.resize(a.size() - 2);
  r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  EXPECT_TRUE(r.settings.named);
  EXPECT_EQ(r.settings.listen_text, "10.1.2.3");
  EXPECT_EQ(r.settings.allow_file, "allow.conf");
  EXPECT_EQ(r.settings.stats_file, "s.prom");
  EXPECT_EQ(r.settings.owner, 17);
}

// "--opt value" and "--opt=value" are mixed in shuffled order. "root" resolves to 0, and the
// listen value is split at its colon into address and port.
TEST(NamedOptions, AnyOrderBothSpellings) {
  std::vector<std::string> a = {"--config=base.conf", "--interval", "600", "--owner", "root",
                                "--group=0", "--max-duration", "60", "--hash-size=4096",
                                "--working-log", "out/work", "--prefix", "out/pkt",
                                "--stats-file", "/var/lib/nx/qx.prom", "--listen=0.0.0.0:9995"};
  CliResult r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  const CliSettings& s = r.settings;
  EXPECT_TRUE(s.named);
  EXPECT_EQ(s.listen_text, "0.0.0.0");
  EXPECT_EQ(s.port, 9995);
  EXPECT_EQ(s.final_prefix, "out/pkt");
  EXPECT_EQ(s.working_log, "out/work");
  EXPECT_EQ(s.hash_size, 4096);
  EXPECT_EQ(s.max_duration, 60);
  EXPECT_EQ(s.interval, 600);
  EXPECT_EQ(s.owner, 0);
  EXPECT_EQ(s.group, 0);
  EXPECT_EQ(s.baseline_conf, "base.conf");
  EXPECT_EQ(s.stats_file, "/var/lib/nx/qx.prom");

  // owner and group default to the collector's own, never silently root
  r = parse(named_args());
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  EXPECT_EQ(r.settings.owner, static_cast<int>(geteuid()));
  EXPECT_EQ(r.settings.group, static_cast<int>(getegid()));
  EXPECT_EQ(r.settings.hash_size_text, "4096");
}

// The listen, hash-size and interval values are out of range but are returned unchanged, port
// 70000 included, for start-up to judge.
TEST(NamedOptions, ValuesLeftToStartUpChecksPassThrough) {
  // range checks with their long-standing messages stay with start-up
  std::vector<std::string> a = named_args();
  a[1] = "10.0.0.x:70000";
  a[7] = "-3";
  a[11] = "7";
  CliResult r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  EXPECT_EQ(r.settings.listen_text, "10.0.0.x");
  EXPECT_EQ(r.settings.port, 70000);
  EXPECT_EQ(r.settings.hash_size, -3);
  EXPECT_EQ(r.settings.interval, 7);
}

// When replace is set, change[0] is an index into named_args and change[1] its new value;
// otherwise the items are appended.
TEST(NamedOptions, RefusedWithAMessageNamingTheOption) {
  struct Case {
    std::vector<std::string> change;  // appended, or {index, value} when two items
    bool replace;
    std::string names;
  } cases[] = {
      {{"--bogus"}, false, "unrecognized option '--bogus'"},
      {{"-x"}, false, "unrecognized option '-x'"},
      {{"--stats-file"}, false, "option '--stats-file' requires a value"},
      {{"--interval", "600"}, false, "--interval given twice"},
      {{"stray"}, false, "unexpected argument 'stray'"},
      {{"7", "12k"}, true, "--hash-size '12k'"},
      {{"7", ""}, true, "--hash-size ''"},
      {{"7", "99999999999999999999999"}, true, "--hash-size"},
      {{"9", "-1"}, true, "--max-duration '-1'"},
      {{"9", "1e3"}, true, "--max-duration '1e3'"},
      {{"11", "ten"}, true, "--interval 'ten'"},
      {{"1", "10.0.0.1"}, true, "--listen '10.0.0.1': expected ADDRESS:PORT"},
      {{"1", "10.0.0.1:http"}, true, "--listen '10.0.0.1:http'"},
      {{"1", "10.0.0.1:"}, true, "--listen '10.0.0.1:'"},
      {{"3", ""}, true, "--prefix ''"},
      {{"--owner", "no-such-user-qx"}, false, "--owner 'no-such-user-qx': no such user"},
      {{"--group", "no-such-group-qx"}, false, "--group 'no-such-group-qx': no such group"},
      {{"--owner", "4294967295"}, false, "--owner '4294967295'"},
      {{"--group", "-1"}, false, "--group '-1'"},
      {{"--alert-command", "/x/hook 'open"}, false, "--alert-command '/x/hook 'open': unclosed '"},
      {{"--hook-timeout", "0"}, false, "--hook-timeout '0'"},
      {{"--instance", ""}, false, "--instance '': an empty name"},
      {{"--instance", "a\nb"}, false, "--instance 'a\nb': a control character"},
      {{"--sampling", "on"}, false, "--sampling 'on': expected auto or off"},
      {{"--sampling-unknown", "zero"}, false, "--sampling-unknown 'zero': expected keep or drop"},
      {{"--sampling-rates", "r.txt"}, false, "--sampling-rates needs --sampling auto"},
      {{"--sampling=off", "--sampling-rates=r.txt"}, false, "--sampling-rates needs --sampling"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = named_args();
    if (c.replace) {
      a[std::stoul(c.change[0])] = c.change[1];
    } else {
      a.insert(a.end(), c.change.begin(), c.change.end());
    }
    CliResult r = parse(a);
    EXPECT_EQ(r.action, CliAction::Error) << c.names;
    EXPECT_NE(r.error.find(c.names), std::string::npos) << r.error;
    // rfind at position 0 returning 0 means the error begins with the program prefix, and the next
    // check requires a trailing newline.
    EXPECT_EQ(r.error.rfind("qx_nf: ", 0), 0u) << r.error;
    EXPECT_EQ(r.error.back(), '\n');
  }
  // every mandatory option is named when it is missing
  const std::vector<std::string> full = named_args();
  // Each of the seven pairs is removed in turn, and the error must name the missing option,
  // --config included. The guard skips a list that would no longer read as the named form.
  for (size_t i = 0; i < full.size(); i += 2) {
    std::vector<std::string> a = full;
    a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
    if (a.empty() || a[0].rfind("--", 0) != 0) continue;
    CliResult r = parse(a);
    EXPECT_EQ(r.action, CliAction::Error) << full[i];
    EXPECT_NE(r.error.find("missing " + full[i]), std::string::npos) << r.error;
  }
}

// The alert command is split at blanks, with single quotes keeping "quorix alerts" as one word. An
// empty dump command or stats file means none.
TEST(NamedOptions, InstanceCommandsAndEmptySettingsMeaningNone) {
  std::vector<std::string> a = named_args();
  for (const char* o : {"--instance=edge-1", "--alert-command=/usr/bin/logger -t 'quorix alerts'",
                        "--dump-command=", "--hook-timeout=30", "--stats-file="})
    a.push_back(o);
  CliResult r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  const CliSettings& s = r.settings;
  EXPECT_EQ(s.instance, "edge-1");
  EXPECT_EQ(s.alert_command, (std::vector<std::string>{"/usr/bin/logger", "-t", "quorix alerts"}));
  EXPECT_TRUE(s.dump_command.empty());
  EXPECT_EQ(s.hook_timeout, 30);
  EXPECT_EQ(s.stats_file, "");
  // Without these options the defaults are a 10-second hook timeout, no instance name and sampling
  // off.
  r = parse(named_args());
  EXPECT_EQ(r.settings.hook_timeout, 10);
  EXPECT_EQ(r.settings.instance, "");
  EXPECT_FALSE(r.settings.sampling);
}

TEST(NamedOptions, Sampling) {
  // empty settings of a unit mean the defaults: off, no rates, keep
  std::vector<std::string> a = named_args();
  // All three sampling options given with empty values must parse as if absent.
  for (const char* o : {"--sampling=", "--sampling-rates=", "--sampling-unknown="}) a.push_back(o);
  CliResult r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  EXPECT_FALSE(r.settings.sampling);
  EXPECT_FALSE(r.settings.sampling_drop_unknown);
  a = named_args();
  for (const char* o : {"--sampling", "auto", "--sampling-rates", "/etc/r", "--sampling-unknown",
                        "drop"})
    a.push_back(o);
  r = parse(a);
  ASSERT_EQ(r.action, CliAction::Run) << r.error;
  EXPECT_TRUE(r.settings.sampling);
  EXPECT_EQ(r.settings.sampling_rates, "/etc/r");
  EXPECT_TRUE(r.settings.sampling_drop_unknown);
}

// Names and decimal numbers are both accepted. 4294967294 fits 32 bits and is stored through the
// int, so it is compared as unsigned; an 11-digit number and an empty name are refused.
TEST(NamedOptions, UsersAndGroupsByNameOrNumber) {
  int id = -5;
  std::string err;
  EXPECT_TRUE(resolve_user("root", &id, &err));
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(resolve_user("1234", &id, &err));
  EXPECT_EQ(id, 1234);
  EXPECT_TRUE(resolve_group("root", &id, &err));
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(resolve_group("4294967294", &id, &err));
  EXPECT_EQ(static_cast<unsigned>(id), 4294967294u);
  EXPECT_FALSE(resolve_user("", &id, &err));
  EXPECT_FALSE(resolve_group("12345678901", &id, &err));
}

TEST(HelpText, NamesEveryOptionSignalAndTheEnvironment) {
  // The help text is checked for both flag values. The loop walks newline to newline and requires
  // each line to be at most 80 characters; text after the last newline is not measured.
  for (bool v9 : {false, true}) {
    const std::string t = help_text(v9, "prog");
    for (const char* word :
         {"--listen", "--prefix", "--working-log", "--hash-size", "--max-duration", "--interval",
          "--owner", "--group", "--config", "--stats-file", "--allow", "--help", "--version",
          "-basec", "--instance", "--alert-command", "--dump-command", "--hook-timeout",
          "--sampling", "--sampling-rates", "--sampling-unknown", "QX_EVENT_KIND", "QX_FILE",
          "QX_CLIENT_ID", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGPIPE"}) {
      EXPECT_NE(t.find(word), std::string::npos) << word;
    }
    for (size_t p = 0, nl; (nl = t.find('\n', p)) != std::string::npos; p = nl + 1) {
      EXPECT_LE(nl - p, 80u) << t.substr(p, nl - p);
    }
  }
  // The version line differs by flag in both program name and version.
  EXPECT_NE(version_line(false).find("qx_nf version 2.4.2"), std::string::npos);
  EXPECT_NE(version_line(true).find("quorix_nf version 2.4.6"), std::string::npos);
}

}  // namespace
