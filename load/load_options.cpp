/*
 * Turns qx_load's arguments and environment into one LoadSettings. parse_load_command_line first
 * takes the user from QX_LOAD_USER. read_options then walks the options with getopt_long,
 * range-checking each number as it arrives and stopping at the first fault, and check_options
 * judges the combination. Only after both pass are the password and QX_CLIENT_ID read. Every fault
 * comes back as an exit status with a message for the caller to print: 2 for a usage fault, 1 for
 * an unreadable password file.
 */
#include "load/load_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/client_id.h"

namespace load {

// usage_error appends this whole text to every usage-error message; for --help the caller prints
// it.
const char kLoadUsage[] =
    "usage: qx_load --url URL --instance NAME --state FILE [OPTION]... DIR...\n"
    "       qx_load --url URL --init-schema [OPTION]...\n"
    "Loads the final logs of quorix dump directories into ClickHouse, each file\n"
    "exactly once, oldest first, and watches the directories for new ones.\n"
    "\n"
    "  --url URL              ClickHouse HTTP interface (http://HOST:8123/, or https)\n"
    "  --instance NAME        collector instance name, stored on every row\n"
    "  --state FILE           state file: the files loaded (kept across restarts)\n"
    "  --database DB          database (default quorix)\n"
    "  --init-schema          create the database and tables if absent, then load\n"
    "                         (without DIR: create and exit)\n"
    "  --cluster NAME         with --init-schema: local tables (TABLE_local, such as\n"
    "                         transactions_local) and Distributed tables of the\n"
    "                         plain names over the servers' cluster NAME\n"
    "  --replicated           with --init-schema: ReplicatedMergeTree tables\n"
    "  --once                 load what is there and exit (0: all loaded)\n"
    "  --rescan SECONDS       scan the directories again this often (default 60)\n"
    "  --slice-rows N         transactions per insert for large files (default 1000000)\n"
    "  --batch-files N        small files of one day loaded in one insert, up to N\n"
    "                         (default 100; 1: each file alone)\n"
    "  --retry-max SECONDS    longest wait between retries (default 30)\n"
    "  --timeout SECONDS      longest wait for the server's answer (default 300)\n"
    "  --stats-file FILE      keep load counters and lag there (Prometheus text)\n"
    "  --user NAME            ClickHouse user (default: QX_LOAD_USER, else the\n"
    "                         server's default user)\n"
    "  --password-file FILE   the user's password, first line of FILE (default:\n"
    "                         the QX_LOAD_PASSWORD environment variable)\n"
    "  --ca-file FILE         CA certificates for an https URL\n"
    "  --version              the version\n"
    "  -h, --help             this text\n"
    "\n"
    "Dump files are decoded with the client identifier in QX_CLIENT_ID (as the\n"
    "collectors write them). A file that cannot be decoded is reported, listed in\n"
    "the state file and not loaded; the files behind it still are. While\n"
    "ClickHouse is down or refuses, qx_load waits and retries without end.\n"
    "\n"
    "Exit status: 0 all loaded, 1 something could not be loaded, 2 usage error.\n";

namespace {

// Builds the message as "qx_load: " plus msg, a newline, then the full usage text; 2 is the
// usage-error exit status.
int usage_error(const std::string& msg, std::string* message) {
  *message = "qx_load: " + msg + "\n" + kLoadUsage;
  return 2;
}

// Only the first line counts, so a trailing newline or any further lines never become part of the
// password. A trailing CR is dropped, so a file saved with CRLF endings gives the same password.
// False only when the file cannot be opened.
bool read_password(const char* path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *out);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

// Accepts 1 to 200 bytes with no control byte (below 0x20, or DEL); bytes from 0x80 up pass, so a
// UTF-8 name is accepted.
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Decimal over the whole text. "60" gives 60; "60s" fails on *end; "" fails on end == text; "0"
// and anything over max fail. strtoull accepts a leading minus and negates the value, hence the
// explicit text[0] check. errno is cleared first so that an ERANGE seen here comes from this call.
bool positive(const char* text, uint64_t max, uint64_t* out) {
  char* end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || v == 0 || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// Codes start at 256, above every char value, so none can collide with the short option 'h'.
enum {
  o_url = 256, o_instance, o_state, o_database, o_init, o_cluster, o_replicated, o_once, o_rescan,
  o_slice, o_batch, o_retry, o_timeout, o_stats, o_user, o_password_file, o_ca, o_version
};

// The all-null entry ends the table, as getopt_long requires.
const struct option kLongOptions[] = {
    {"url", required_argument, nullptr, o_url},
    {"instance", required_argument, nullptr, o_instance},
    {"state", required_argument, nullptr, o_state},
    {"database", required_argument, nullptr, o_database},
    {"init-schema", no_argument, nullptr, o_init},
    {"cluster", required_argument, nullptr, o_cluster},
    {"replicated", no_argument, nullptr, o_replicated},
    {"once", no_argument, nullptr, o_once},
    {"rescan", required_argument, nullptr, o_rescan},
    {"slice-rows", required_argument, nullptr, o_slice},
    {"batch-files", required_argument, nullptr, o_batch},
    {"retry-max", required_argument, nullptr, o_retry},
    {"timeout", required_argument, nullptr, o_timeout},
    {"stats-file", required_argument, nullptr, o_stats},
    {"user", required_argument, nullptr, o_user},
    {"password-file", required_argument, nullptr, o_password_file},
    {"ca-file", required_argument, nullptr, o_ca},
    {"version", no_argument, nullptr, o_version},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0}};

// The options one by one, each checked as it comes; the first fault ends
// the parse. *password_file as given.
int read_options(int argc, char** argv, LoadSettings* s, uint64_t* retry_max_s, std::string* password_file,
                 std::string* message) {
  // With opterr 0, getopt_long prints nothing itself and reports a fault as '?', so the message is
  // composed here, together with the usage text.
  opterr = 0;
  optind = 0;  // a fresh scan each call
  int opt;
  // "h" is the only short option; the long entries have no flag pointer, so getopt_long returns
  // their codes directly.
  while ((opt = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case o_url: s->server.url = optarg; break;
      case o_instance: s->loader.encode.instance = optarg; break;
      case o_state: s->state_path = optarg; break;
      case o_database: s->schema.database = optarg; break;
      case o_init: s->init_schema = true; break;
      case o_cluster: s->schema.cluster = optarg; break;
      case o_replicated: s->schema.replicated = true; break;
      case o_once: s->once = true; break;
      case o_rescan:
        if (!positive(optarg, 86400, &s->rescan_s)) return usage_error("--rescan takes seconds, 1 to 86400", message);
        break;
      case o_slice:
        if (!positive(optarg, 100000000, &s->loader.encode.slice_rows))
          return usage_error("--slice-rows takes a count, 1 to 100000000", message);
        break;
      case o_batch: {
        uint64_t n = 0;
        if (!positive(optarg, 10000, &n)) return usage_error("--batch-files takes a count, 1 to 10000", message);
        s->loader.batch_files = n;
        break;
      }
      case o_retry:
        // Goes to the caller's local in seconds; it is turned into milliseconds only after all
        // checks pass.
        if (!positive(optarg, 3600, retry_max_s)) return usage_error("--retry-max takes seconds, 1 to 3600", message);
        break;
      case o_timeout: {
        uint64_t timeout_s = 0;
        if (!positive(optarg, 86400, &timeout_s)) return usage_error("--timeout takes seconds, 1 to 86400", message);
        // Checked as uint64_t against 86400 first, so the cast to long cannot overflow.
        s->server.timeout_s = static_cast<long>(timeout_s);
        break;
      }
      case o_stats: s->stats_path = optarg; break;
      case o_user: s->server.user = optarg; break;
      case o_password_file: *password_file = optarg; break;
      case o_ca: s->server.ca_file = optarg; break;
      case o_version:
        // help and version return 0 at once, skipping the remaining options and check_options.
        // parse_load_command_line hands the 0 back with the action set, so "qx_load --help"
        // succeeds without --url.
        s->action = LoadSettings::Action::version;
        return 0;
      case 'h':
        s->action = LoadSettings::Action::help;
        return 0;
      default:
        // A '?' lands here: a nonzero optopt is read as an option missing its value, zero as an
        // unknown option. argv[optind - 1] is the argument just scanned; for example, a trailing
        // "--rescan" is named in the message.
        return usage_error(optopt != 0 ? std::string("option needs a value: ") + argv[optind - 1]
                                       : std::string("unknown option: ") + argv[optind - 1],
                           message);
    }
  }
  // GNU getopt_long moves non-option arguments behind the options, so everything from optind on is
  // a dump directory.
  s->dirs.assign(argv + optind, argv + argc);
  return kGoOn;
}

// Which combinations are refused, and what a loading run needs.
int check_options(const LoadSettings& s, std::string* message) {
  if (s.server.url.empty()) return usage_error("--url is required", message);
  if (s.server.url.rfind("http://", 0) != 0 && s.server.url.rfind("https://", 0) != 0)
    return usage_error("--url takes an http:// or https:// URL", message);
  // The database and cluster names are pasted into SQL text (for example "FROM " + database + "."
  // + table in the loader), hence the sql_identifier check.
  if (!sql_identifier(s.schema.database))
    return usage_error("--database takes a plain name (letters, digits, _)", message);
  if (!s.schema.cluster.empty() && !sql_identifier(s.schema.cluster))
    return usage_error("--cluster takes a plain name (letters, digits, _)", message);
  // Without --init-schema a directory is required. With it, none is: "--url URL --init-schema"
  // alone passes and only creates the schema.
  if (!s.init_schema && s.dirs.empty()) return usage_error("no dump directory given", message);
  // The instance and the state file are demanded only when loading, since the instance goes on
  // every row and the state file records the files loaded.
  if (!s.dirs.empty()) {
    if (!plain_name(s.loader.encode.instance))
      return usage_error("--instance takes a name of printable characters", message);
    if (s.state_path.empty()) return usage_error("--state is required", message);
  }
  return kGoOn;
}

}  // namespace

int parse_load_command_line(int argc, char** argv, LoadSettings* s, std::string* message) {
  uint64_t retry_max_s = 30;
  std::string password_file;
  // Read before the options, so --user overrides QX_LOAD_USER.
  if (const char* u = getenv("QX_LOAD_USER")) s->server.user = u;
  int status = read_options(argc, argv, s, &retry_max_s, &password_file, message);
  if (status != kGoOn) return status;
  if ((status = check_options(*s, message)) != kGoOn) return status;
  // Credentials come from a file or the environment, never the command line.
  if (!password_file.empty()) {
    // Reached only after the checks pass, so a usage error never opens the file. A given file
    // wins: QX_LOAD_PASSWORD is then not consulted.
    if (!read_password(password_file.c_str(), &s->server.password)) {
      *message = "qx_load: " + password_file + ": " + strerror(errno) + "\n";
      return 1;
    }
  } else if (const char* p = getenv("QX_LOAD_PASSWORD")) {
    s->server.password = p;
  }
  // The loader queries the same database the schema options name.
  s->loader.database = s->schema.database;
  // Seconds to milliseconds; the cap of 3600 gives 3600000, well within int.
  s->loader.retry_max_ms = static_cast<int>(retry_max_s * 1000);
  const char* id = getenv("QX_CLIENT_ID");
  std::string why;
  // With QX_CLIENT_ID unset, the client stays as constructed. If it is set but does not parse, the
  // result is a usage error (2) carrying the parser's reason.
  if (id != nullptr && !ClientId::parse(id, &s->loader.encode.client, &why)) {
    *message = "qx_load: QX_CLIENT_ID: " + why + "\n";
    return 2;
  }
  return kGoOn;
}

}  // namespace load
