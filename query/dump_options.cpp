#include "query/dump_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/client_id.h"

namespace query {

const char kDumpUsage[] =
    "usage: qx_dump [OPTION]... FILE|DIR|-...\n"
    "       qx_dump [OPTION]... -R DIR\n"
    "Prints the lines of quorix dump files (final or working logs) in clear, or\n"
    "answers questions about them.\n"
    "\n"
    "Input:\n"
    "  FILE                     a final log or working log; several are read in order\n"
    "  -                        standard input\n"
    "  DIR, -R DIR              every final log (NAME_XXXXXXXX) below DIR, recursively,\n"
    "                           in time order of the time in the names\n"
    "  --v6                     DIR, -R DIR and --follow DIR take the IPv6 files\n"
    "                           (NAME_XXXXXXXX.v6) instead; a FILE may be either kind\n"
    "                           without it\n"
    "  --from TIME, --to TIME   only files and lines in [from, to): files by the time\n"
    "                           in their names, lines by their own time; TIME is\n"
    "                           ISO 8601 (2026-12-16T10:00:00, optional Z or +01:00)\n"
    "                           or YYYY-MM-DD[ HH:MM[:SS]], local time unless --utc\n"
    "  --utc                    TIME without a zone is UTC; the table shows UTC\n"
    "  --client-id W0,W1,W2,W3  client identifier the files were written with: four\n"
    "                           32-bit words, decimal or 0x-hexadecimal (default:\n"
    "                           the QX_CLIENT_ID environment variable, else 0,0,0,0)\n"
    "  --strict                 stop reading a file at its first damaged line; by\n"
    "                           default reading goes on at the next run after it\n"
    "                           (the bytes skipped are reported, exit status 1)\n"
    "\n"
    "Selection:\n"
    "  --type T[,T]             header, exporter and/or transaction lines only; with\n"
    "                           --format csv only their columns\n"
    "  --filter EXPR            transactions matching EXPR (other line types pass):\n"
    "                           [src|dst] host|net|port|as ..., proto tcp|udp|N,\n"
    "                           [in|out] if N, bytes|packets|flows|duration|tos OP N,\n"
    "                           OP = == != > < >= <=, N may end in k M G; joined\n"
    "                           with and, or, not and parentheses\n"
    "\n"
    "Output:\n"
    "  --format text            an aligned table: local time (UTC with --utc),\n"
    "                           protocol, source and destination address:port,\n"
    "                           packets, bytes, flows; intervals and exporters as\n"
    "                           short lines (default)\n"
    "  --format raw             the decoded lines as they are written\n"
    "  --format csv             one row per line, fields decoded by tag\n"
    "  --format json            one JSON object per line, fields decoded by tag\n"
    "  --signed-ports           negated ports as negative numbers (-80, not 4294967216)\n"
    "  --top N                  the N largest groups of --by (default 10 with --by)\n"
    "  --by F                   src, dst, ip (either), sport, dport, port (either),\n"
    "                           proto, as (either), if (either), in_if, out_if,\n"
    "                           src_as, dst_as, tos, nexthop\n"
    "  --by exporter            datagrams and sequence losses per exporter, from the\n"
    "                           exporter statistics lines of quorix_nf files\n"
    "                           (transactions do not record their exporter)\n"
    "  --order O                bytes (default), packets, flows or transactions\n"
    "  --aggregate F[,F]...     group transactions by these fields, sum the counters\n"
    "  --threads N              decode up to N files at once (default: processors)\n"
    "  --plot traffic -o FILE   bits/s, packets/s, flows/s and transactions per\n"
    "                           minute as an SVG, gaps left open, the baseline\n"
    "                           alerts and rule switches marked, values as tooltips\n"
    "    [--baseline BASELINE_FILE [--conf BASELINE_CONF]]\n"
    "                           with the weekly baseline band behind the hours shown\n"
    "    [--split proto]        one line per protocol (TCP, UDP, ICMP, other)\n"
    "  --report -o FILE [--baseline BASELINE_FILE [--conf BASELINE_CONF]]\n"
    "                           one self-contained HTML page: the traffic pictures,\n"
    "                           top 10 sources, destinations, ports and protocols\n"
    "                           with shares, exporter statistics, alerts and rule\n"
    "                           switches, the weekly baseline\n"
    "  --plot baseline BASELINE_FILE [--conf BASELINE_CONF] -o FILE\n"
    "                           the weekly baseline of a baseline data file as an\n"
    "                           SVG: mean, max and min per hour of the week, and\n"
    "                           the alert band from the folds of BASELINE_CONF\n"
    "  --follow DIR             print each final log published in DIR from now on (or\n"
    "                           its --top table) as it appears, like tail -f, until\n"
    "                           interrupted; the working log is never read\n"
    "  --version                the version\n"
    "  -h, --help               this text\n"
    "\n"
    "Examples:\n"
    "  qx_dump out/pkt_69823A80                        a file as a table\n"
    "  qx_dump --format raw out/pkt_69823A80           the lines as written\n"
    "  qx_dump --format csv --type transaction -R out  all transactions as CSV\n"
    "  zcat pkt.gz | qx_dump -                         from standard input\n"
    "  qx_dump -R out --from '2026-12-16 08:00' --to '2026-12-16 09:00'\n"
    "  qx_dump -R out --filter 'src net 10.0.0.0/8 and dst port 443 and bytes > 1M'\n"
    "  qx_dump -R out --top 10 --by ip --order bytes   ten addresses with most bytes\n"
    "  qx_dump -R out --aggregate src,dport,proto --format json\n"
    "  qx_dump --plot traffic -R out --from 2026-12-15 --to 2026-12-16 -o traffic.svg\n"
    "  qx_dump --follow out --top 5 --by ip            live: each new file's top five\n"
    "  qx_dump --plot baseline baseline.dat --conf baseline.conf -o baseline.svg\n"
    "  qx_dump --report -R out --from 2026-12-01 --to 2026-12-08 -o week.html\n"
    "\n"
    "Exit status: 0 all files read, 1 a file unreadable or damaged, 2 usage error\n"
    "or a question the files cannot answer (--by exporter without exporter lines).\n";

namespace {

// Transactions do not record their exporter: what --by exporter cannot answer.
const char kNoExporterPerTransaction[] =
    "the files do not record which exporter sent a transaction, so they hold no bytes, packets, flows "
    "or transactions per exporter; --by exporter counts each exporter's datagrams from its exporter "
    "statistics lines (quorix_nf files)";

int usage_error(const std::string& msg, std::string* message) {
  *message = "qx_dump: " + msg + "\n" + kDumpUsage;
  return 2;
}

}  // namespace

namespace {

enum DumpOption {
  o_client = 1000, o_format, o_type, o_filter, o_from, o_to, o_utc, o_signed, o_top, o_by,
  o_order, o_aggregate, o_threads, o_version, o_plot, o_conf, o_strict, o_follow, o_baseline,
  o_split, o_report, o_v6
};
const struct option kDumpOptions[] = {{"client-id", required_argument, nullptr, o_client},
                                      {"format", required_argument, nullptr, o_format},
                                      {"type", required_argument, nullptr, o_type},
                                      {"filter", required_argument, nullptr, o_filter},
                                      {"from", required_argument, nullptr, o_from},
                                      {"to", required_argument, nullptr, o_to},
                                      {"utc", no_argument, nullptr, o_utc},
                                      {"signed-ports", no_argument, nullptr, o_signed},
                                      {"top", required_argument, nullptr, o_top},
                                      {"by", required_argument, nullptr, o_by},
                                      {"order", required_argument, nullptr, o_order},
                                      {"aggregate", required_argument, nullptr, o_aggregate},
                                      {"threads", required_argument, nullptr, o_threads},
                                      {"version", no_argument, nullptr, o_version},
                                      {"plot", required_argument, nullptr, o_plot},
                                      {"conf", required_argument, nullptr, o_conf},
                                      {"strict", no_argument, nullptr, o_strict},
                                      {"follow", required_argument, nullptr, o_follow},
                                      {"baseline", required_argument, nullptr, o_baseline},
                                      {"split", required_argument, nullptr, o_split},
                                      {"report", no_argument, nullptr, o_report},
                                      {"v6", no_argument, nullptr, o_v6},
                                      {"output", required_argument, nullptr, 'o'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};

// One of a few words: its value, or a usage error naming the choices.
template <class T, size_t N>
int take_word(const char* word, const std::pair<const char*, T> (&choices)[N], T* out, const char* refusal,
              std::string* message) {
  for (const auto& c : choices)
    if (strcmp(word, c.first) == 0) {
      *out = c.second;
      return kGoOn;
    }
  return usage_error(refusal, message);
}

int take_format(const char* word, Format* format, std::string* message) {
  static const std::pair<const char*, Format> kFormats[] = {
      {"text", Format::text}, {"raw", Format::raw}, {"csv", Format::csv}, {"json", Format::json}};
  return take_word(word, kFormats, format, "--format takes text, raw, csv or json", message);
}

int take_order(const char* word, Order* order, std::string* message) {
  static const std::pair<const char*, Order> kOrders[] = {{"bytes", Order::bytes},
                                                          {"packets", Order::packets},
                                                          {"flows", Order::flows},
                                                          {"transactions", Order::transactions}};
  return take_word(word, kOrders, order, "--order takes bytes, packets, flows or transactions", message);
}

// "header,transaction": the line types as TypeBit flags.
int take_types(const std::string& v, unsigned* types, std::string* message) {
  *types = 0;
  for (size_t b = 0; b <= v.size();) {
    size_t e = v.find(',', b);
    if (e == std::string::npos) e = v.size();
    std::string t = v.substr(b, e - b);
    if (t == "header") *types |= t_header;
    else if (t == "exporter") *types |= t_exporter;
    else if (t == "transaction") *types |= t_transaction;
    else return usage_error("--type takes header, exporter or transaction, not \"" + t + "\"", message);
    b = e + 1;
  }
  return kGoOn;
}

int take_top(const char* text, DumpCommand* cmd, std::string* message) {
  char* end;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 1 || n > 100000000)
    return usage_error("--top takes a positive number", message);
  cmd->query.top = static_cast<size_t>(n);
  cmd->have_top = true;
  return kGoOn;
}

int take_threads(const char* text, unsigned* threads, std::string* message) {
  char* end;
  long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 1 || n > 1024)
    return usage_error("--threads takes a number from 1 to 1024", message);
  *threads = static_cast<unsigned>(n);
  return kGoOn;
}

int take_plot(const char* word, DumpCommand* cmd, bool* plot_baseline_week, std::string* message) {
  if (strcmp(word, "traffic") == 0) cmd->plot = true;
  else if (strcmp(word, "baseline") == 0) *plot_baseline_week = true;
  else return usage_error("--plot takes traffic or baseline", message);
  return kGoOn;
}

// One option getopt returned: kGoOn to read on, else parse_command_line's
// answer (0 for help and version, 2 for a usage error).
int take_option(int opt, char** argv, DumpCommand* cmd, bool* plot_baseline_week, std::string* message) {
  QueryOptions& opts = cmd->query;
  switch (opt) {
    case o_client: cmd->client_text = optarg; break;
    case o_format: return take_format(optarg, &opts.format, message);
    case o_type: return take_types(optarg, &opts.types, message);
    case o_filter: cmd->filter_text = optarg; cmd->have_filter = true; break;
    case o_from: cmd->from_text = optarg; break;
    case o_to: cmd->to_text = optarg; break;
    case o_utc: opts.utc = true; break;
    case o_signed: opts.signed_ports = true; break;
    case o_strict: opts.damage = DumpDamage::stop; break;
    case o_v6: cmd->ipv6_files = true; break;
    case o_top: return take_top(optarg, cmd, message);
    case o_by: cmd->by_name = optarg; break;
    case o_order:
      cmd->have_order = true;
      return take_order(optarg, &opts.order, message);
    case o_aggregate: cmd->aggregate_text = optarg; break;
    case o_threads: return take_threads(optarg, &cmd->threads, message);
    case 'R': cmd->dirs.push_back(optarg); break;
    case 'o': cmd->out = optarg; break;
    case o_plot: return take_plot(optarg, cmd, plot_baseline_week, message);
    case o_conf: cmd->conf = optarg; break;
    case o_follow: cmd->follow_dir = optarg; break;
    case o_baseline: cmd->baseline = optarg; break;
    case o_report: cmd->report = true; break;
    case o_split:
      if (strcmp(optarg, "proto") != 0) return usage_error("--split takes proto", message);
      cmd->split_proto = true;
      break;
    case o_version:
      cmd->action = DumpCommand::Action::version;
      return 0;
    case 'h':
      cmd->action = DumpCommand::Action::help;
      return 0;
    default: {
      std::string msg = optopt != 0 ? std::string("option needs a value: ") + argv[optind - 1]
                                    : std::string("unknown option: ") + argv[optind - 1];
      return usage_error(msg, message);
    }
  }
  return kGoOn;
}

// A picture of the weekly baseline reads no dump files: one baseline data
// file, --conf and -o only.
int check_baseline_picture(DumpCommand* cmd, bool query_option, std::string* message) {
  if (cmd->plot || query_option || !cmd->dirs.empty() || cmd->have_filter || cmd->have_top ||
      !cmd->by_name.empty() || !cmd->aggregate_text.empty() || cmd->from_text != nullptr ||
      cmd->to_text != nullptr)
    return usage_error("--plot baseline takes one baseline data file, --conf and -o, nothing else", message);
  if (cmd->inputs.size() != 1) return usage_error("--plot baseline needs one baseline data file", message);
  if (cmd->out == nullptr) return usage_error("--plot baseline needs -o FILE", message);
  cmd->action = DumpCommand::Action::plot_baseline;
  return kGoOn;
}

// The options of a command that reads dump files, taken together.
int check_combinations(DumpCommand* cmd, std::string* message) {
  if (cmd->conf != nullptr && cmd->baseline == nullptr)
    return usage_error("--conf goes with --plot baseline or --baseline", message);
  if (cmd->report && (cmd->plot || cmd->split_proto || cmd->out == nullptr))
    return usage_error("--report needs -o FILE and no --plot, --split, --by or --aggregate", message);
  if (cmd->baseline != nullptr && !cmd->plot && !cmd->report)
    return usage_error("--baseline goes with --plot traffic or --report", message);
  if (cmd->split_proto && !cmd->plot) return usage_error("--split goes with --plot traffic", message);
  if (cmd->follow_dir != nullptr) {
    if (!cmd->inputs.empty() || !cmd->dirs.empty() || cmd->plot || cmd->report)
      return usage_error("--follow takes one directory and no other input, --plot or --report", message);
    cmd->action = DumpCommand::Action::follow;
  } else if (cmd->inputs.empty() && cmd->dirs.empty()) {
    return usage_error("no dump file given", message);
  }
  return kGoOn;
}

}  // namespace

int parse_command_line(int argc, char** argv, DumpCommand* cmd, std::string* message) {
  cmd->threads = std::max(1u, std::thread::hardware_concurrency());
  bool plot_baseline_week = false, query_option = false;
  // 0 starts getopt afresh, so the parse can run more than once in a process
  optind = 0;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "hR:o:", kDumpOptions, nullptr)) != -1) {
    // Options that read dump files; a baseline picture takes none of them.
    if (opt != 'o' && opt != o_plot && opt != o_conf) query_option = true;
    int r = take_option(opt, argv, cmd, &plot_baseline_week, message);
    if (r != kGoOn) return r;
  }
  for (int i = optind; i < argc; ++i) cmd->inputs.push_back(argv[i]);
  if (plot_baseline_week) return check_baseline_picture(cmd, query_option, message);
  return check_combinations(cmd, message);
}

int resolve_query(DumpCommand* cmd, std::string* message) {
  QueryOptions& opts = cmd->query;
  if (cmd->from_text != nullptr && !parse_time(cmd->from_text, opts.utc, &opts.from))
    return usage_error(std::string("--from: not a time: ") + cmd->from_text, message);
  if (cmd->to_text != nullptr && !parse_time(cmd->to_text, opts.utc, &opts.to))
    return usage_error(std::string("--to: not a time: ") + cmd->to_text, message);
  opts.have_from = cmd->from_text != nullptr;
  opts.have_to = cmd->to_text != nullptr;
  if (cmd->have_filter) {
    std::string error;
    if (!opts.filter.parse(cmd->filter_text, &error)) {
      *message = "qx_dump: --filter: " + error + "\n";
      return 2;
    }
  }
  const std::string& by_name = cmd->by_name;
  const std::string& aggregate_text = cmd->aggregate_text;
  if (!by_name.empty() && !aggregate_text.empty())
    return usage_error("--by and --aggregate do not go together", message);
  if (cmd->have_top && by_name.empty() && aggregate_text.empty())
    return usage_error("--top needs --by or --aggregate", message);
  if (by_name == "exporter") {
    // Transactions name no exporter: only the exporter lines can answer.
    if (cmd->have_filter || cmd->have_order)
      return usage_error(std::string("--by exporter: ") + kNoExporterPerTransaction +
                             (cmd->have_filter ? "; --filter selects transactions" : "; --order does not apply"),
                         message);
    opts.by_exporter = true;
    if (!cmd->have_top) opts.top = 10;
  } else if (!by_name.empty()) {
    if (!by_from_name(by_name, &opts.fields))
      return usage_error("--by: unknown field \"" + by_name + "\"", message);
    opts.either_side = opts.fields.size() == 2;
    opts.summary = true;
    if (!cmd->have_top) opts.top = 10;
  }
  if (!aggregate_text.empty()) {
    for (size_t b = 0; b <= aggregate_text.size();) {
      size_t e = aggregate_text.find(',', b);
      if (e == std::string::npos) e = aggregate_text.size();
      Field f;
      std::string name = aggregate_text.substr(b, e - b);
      if (name == "exporter")
        return usage_error(std::string("--aggregate exporter: ") + kNoExporterPerTransaction, message);
      if (!field_from_name(name, &f)) return usage_error("--aggregate: unknown field \"" + name + "\"", message);
      // A group key holds each field once (more fields than the key's words
      // would run past it).
      if (std::find(opts.fields.begin(), opts.fields.end(), f) != opts.fields.end())
        return usage_error("--aggregate: field \"" + name + "\" given twice", message);
      opts.fields.push_back(f);
      b = e + 1;
    }
    opts.summary = true;
  }

  // The groups are known only here: a page or picture takes every
  // transaction and no table of groups.
  if (cmd->report && (opts.summary || opts.by_exporter))
    return usage_error("--report needs -o FILE and no --plot, --split, --by or --aggregate", message);
  if (cmd->plot && (opts.summary || opts.by_exporter || cmd->out == nullptr))
    return usage_error("--plot traffic needs -o FILE and no --by or --aggregate", message);
  if (!cmd->plot && !cmd->report && cmd->out != nullptr)
    return usage_error("-o goes with --plot or --report", message);

  std::string why;
  if (cmd->client_text != nullptr) {
    if (!ClientId::parse(cmd->client_text, &opts.client, &why)) {
      *message = "qx_dump: --client-id: " + why + "\n";
      return 2;
    }
  } else if (!ClientId::from_env(&opts.client, &why)) {
    *message = "qx_dump: " + why + "\n";
    return 2;
  }
  return kGoOn;
}

// "2026-12-16T10:00:00Z", "2026-12-16 10:00", "2026-12-16"; a zone suffix
// (Z, +01:00, -0500) wins over utc.
bool parse_time(const char* text, bool utc, uint32_t* out) {
  struct tm tm {};
  int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
  if (sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
  const char* p = text + n;
  if (*p == 'T' || *p == ' ') {
    int m = 0;
    if (sscanf(p + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return false;
    p += 1 + m;
    if (*p == ':') {
      if (sscanf(p + 1, "%2d%n", &s, &m) != 1 || m != 2) return false;
      p += 1 + m;
    }
  }
  bool zone = false;
  long offset = 0;
  if (*p == 'Z') {
    zone = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    int zh, zm = 0, m = 0;
    if (sscanf(p + 1, "%2d%n", &zh, &m) != 1 || m != 2) return false;
    const char* q = p + 3;
    if (*q == ':') ++q;
    if (*q != '\0') {
      if (sscanf(q, "%2d%n", &zm, &m) != 1 || m != 2) return false;
      q += 2;
    }
    offset = (zh * 3600L + zm * 60L) * (*p == '-' ? -1 : 1);
    zone = true;
    p = q;
  }
  if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = zone || utc ? timegm(&tm) - offset : mktime(&tm);
  if (t < 0 || t > static_cast<time_t>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

}  // namespace query
