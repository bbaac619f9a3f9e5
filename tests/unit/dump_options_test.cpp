// qx_dump's command line: which combinations are refused (status 2, the
// message and then the usage text), and what an accepted one means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/dump_options.h"

namespace {

struct Parsed {
  int status;           // kGoOn when the program goes on
  std::string message;  // the first line of what goes to standard error
  bool usage = false;   // the usage text follows it
  query::DumpCommand cmd;
};

// Both steps, as main runs them (no baseline file is read here).
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qx_dump");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  std::string msg;
  p.status = query::parse_command_line(static_cast<int>(args.size()), argv.data(), &p.cmd, &msg);
  if (p.status == query::kGoOn && p.cmd.action != query::DumpCommand::Action::plot_baseline)
    p.status = query::resolve_query(&p.cmd, &msg);
  // argv's strings die here: the command's pointers into them are not used
  p.cmd.out = p.cmd.conf = p.cmd.baseline = p.cmd.follow_dir = nullptr;
  p.cmd.client_text = p.cmd.from_text = p.cmd.to_text = nullptr;
  p.message = msg.substr(0, msg.find('\n'));
  p.usage = msg.find("\nusage: qx_dump") != std::string::npos;
  return p;
}

TEST(DumpOptions, RefusedCombinations) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "qx_dump: no dump file given"},
      {{"--bogus", "f"}, "qx_dump: unknown option: --bogus"},
      {{"f", "--format"}, "qx_dump: option needs a value: --format"},
      {{"--format", "xml", "f"}, "qx_dump: --format takes text, raw, csv or json"},
      {{"--type", "header,flow", "f"}, "qx_dump: --type takes header, exporter or transaction, not \"flow\""},
      {{"--top", "0", "--by", "ip", "f"}, "qx_dump: --top takes a positive number"},
      {{"--top", "3", "f"}, "qx_dump: --top needs --by or --aggregate"},
      {{"--threads", "1025", "f"}, "qx_dump: --threads takes a number from 1 to 1024"},
      {{"--by", "ip", "--aggregate", "src", "f"}, "qx_dump: --by and --aggregate do not go together"},
      {{"--by", "colour", "f"}, "qx_dump: --by: unknown field \"colour\""},
      {{"--aggregate", "src,dport,src", "f"}, "qx_dump: --aggregate: field \"src\" given twice"},
      {{"--by", "exporter", "--order", "bytes", "f"}, "qx_dump: --by exporter: the files do not record"},
      {{"--from", "2026-02-30x", "f"}, "qx_dump: --from: not a time: 2026-02-30x"},
      {{"--to", "2026-13-01", "f"}, "qx_dump: --to: not a time: 2026-13-01"},
      {{"--filter", "src net", "f"}, "qx_dump: --filter: "},
      {{"--client-id", "1,2", "f"}, "qx_dump: --client-id: "},
      {{"-o", "x.svg", "f"}, "qx_dump: -o goes with --plot or --report"},
      {{"--plot", "traffic", "f"}, "qx_dump: --plot traffic needs -o FILE and no --by or --aggregate"},
      {{"--plot", "traffic", "-o", "x", "--by", "ip", "f"},
       "qx_dump: --plot traffic needs -o FILE and no --by or --aggregate"},
      {{"--split", "proto", "f"}, "qx_dump: --split goes with --plot traffic"},
      {{"--conf", "c", "f"}, "qx_dump: --conf goes with --plot baseline or --baseline"},
      {{"--baseline", "b", "f"}, "qx_dump: --baseline goes with --plot traffic or --report"},
      {{"--report", "f"}, "qx_dump: --report needs -o FILE and no --plot, --split, --by or --aggregate"},
      // the groups are known only after the first step: refused all the same
      {{"--report", "-o", "r.html", "--by", "ip", "f"},
       "qx_dump: --report needs -o FILE and no --plot, --split, --by or --aggregate"},
      {{"--report", "-o", "r.html", "--aggregate", "src", "f"},
       "qx_dump: --report needs -o FILE and no --plot, --split, --by or --aggregate"},
      {{"--plot", "baseline", "b", "-o", "x", "-R", "d"},
       "qx_dump: --plot baseline takes one baseline data file, --conf and -o, nothing else"},
      {{"--plot", "baseline", "b", "c", "-o", "x"}, "qx_dump: --plot baseline needs one baseline data file"},
      {{"--plot", "baseline", "b"}, "qx_dump: --plot baseline needs -o FILE"},
      {{"--follow", "d", "f"}, "qx_dump: --follow takes one directory and no other input, --plot or --report"},
      {{"--follow", "d", "--report", "-o", "r"},
       "qx_dump: --follow takes one directory and no other input, --plot or --report"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 2) << joined;
    EXPECT_EQ(p.message.rfind(c.message, 0), 0u) << joined << "\n  gave: " << p.message;
    // a malformed filter or identifier is told without the usage text
    const bool bare = p.message.rfind("qx_dump: --filter", 0) == 0 || p.message.rfind("qx_dump: --client-id", 0) == 0;
    EXPECT_EQ(p.usage, !bare) << joined;
  }
}

TEST(DumpOptions, WhatAnAcceptedCommandMeans) {
  using Action = query::DumpCommand::Action;
  Parsed p = parse({"--by", "ip", "-R", "d1", "f", "--v6", "-R", "d2", "--threads", "3"});
  ASSERT_EQ(p.status, query::kGoOn) << p.message;
  EXPECT_EQ(p.cmd.action, Action::query);
  EXPECT_EQ(p.cmd.inputs, std::vector<std::string>{"f"});
  EXPECT_EQ(p.cmd.dirs, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(p.cmd.ipv6_files);
  EXPECT_EQ(p.cmd.threads, 3u);
  EXPECT_TRUE(p.cmd.query.summary);
  EXPECT_TRUE(p.cmd.query.either_side);  // ip: either address
  EXPECT_EQ(p.cmd.query.top, 10u);       // the default with --by

  p = parse({"--by", "exporter", "--top", "2", "f"});
  ASSERT_EQ(p.status, query::kGoOn) << p.message;
  EXPECT_TRUE(p.cmd.query.by_exporter);
  EXPECT_FALSE(p.cmd.query.summary);
  EXPECT_EQ(p.cmd.query.top, 2u);

  p = parse({"--utc", "--from", "2026-12-16", "--to", "2026-12-16T10:00:00+01:00", "--type",
             "transaction,header", "f"});
  ASSERT_EQ(p.status, query::kGoOn) << p.message;
  EXPECT_EQ(p.cmd.query.from, 1797379200u);
  EXPECT_EQ(p.cmd.query.to, 1797379200u + 9 * 3600);
  EXPECT_EQ(p.cmd.query.types, unsigned{query::t_transaction | query::t_header});

  p = parse({"--follow", "d", "--v6", "--top", "5", "--by", "src"});
  ASSERT_EQ(p.status, query::kGoOn) << p.message;
  EXPECT_EQ(p.cmd.action, Action::follow);
  EXPECT_TRUE(p.cmd.ipv6_files);

  // help and version end the parse at once, whatever follows
  EXPECT_EQ(parse({"--version", "--bogus"}).cmd.action, Action::version);
  EXPECT_EQ(parse({"-h", "--format", "xml"}).cmd.action, Action::help);
  EXPECT_EQ(parse({"--plot", "baseline", "b", "--conf", "c", "-o", "x"}).cmd.action, Action::plot_baseline);
}

}  // namespace
