// qx_load: loads the final logs of dump directories into ClickHouse, every
// file exactly once, oldest first, and keeps watching for new ones.
//
// The dump directory is the queue: a file stays there until loaded, and the
// state file says which files are in. Credentials come from a file or the
// environment, never the command line (where every user could read them).
//
// Exit status (--once, --init-schema alone): 0 all loaded; 1 a file set
// aside as undecodable, a directory unreadable, or the state unwritable;
// 2 usage error. Watching ends on SIGTERM or SIGINT with status 0.
#include <curl/curl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "load/clickhouse.h"
#include "load/dir_watch.h"
#include "load/loader.h"
#include "load/schema.h"
#include "load/stats.h"
#include "base/client_id.h"

namespace {

const char kUsage[] =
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

int usage_error(const std::string& msg) {
  fprintf(stderr, "qx_load: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

void log_line(const std::string& s) {
  fprintf(stderr, "qx_load: %s\n", s.c_str());
  fflush(stderr);
}

bool read_password(const char* path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, *out);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool positive(const char* text, uint64_t max, uint64_t* out) {
  char* end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || v == 0 || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// SIGTERM, SIGINT and SIGHUP arrive through a descriptor, so every wait
// (between retries, between scans) ends at once when told to stop.
class Stopper {
 public:
  Stopper() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&s, sig);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    fd_ = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~Stopper() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  bool stopped() {
    struct signalfd_siginfo si;
    while (read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
      if (si.ssi_signo != SIGHUP) stop_ = true;
    return stop_;
  }
  // Sleeps up to ms; false when a stop signal came.
  bool wait(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, ms);
    return !stopped();
  }

 private:
  int fd_ = -1;
  bool stop_ = false;
};

// Runs sql, waiting and retrying as loading does while the server cannot
// be reached or fails (HTTP 5xx: ZooKeeper unreachable, a shard down);
// false when it refuses the statement itself (4xx: syntax, rights, which a
// retry will not mend) or a stop signal came.
bool run_statement(load::ClickHouse* ch, const std::string& sql, Stopper* stop, int retry_max_ms,
                   load::Reply* out) {
  int delay = 500;
  int64_t said = -1;
  uint64_t attempts = 0;
  for (;;) {
    *out = ch->query(sql);
    if (out->ok()) {
      if (said >= 0) log_line("ClickHouse at " + ch->shown_url() + " answers again after " +
                              std::to_string(attempts) + " failed attempt(s)");
      return true;
    }
    if (out->reached && out->status < 500) {
      log_line("--init-schema: the server refused: " + out->summary());
      return false;
    }
    ++attempts;
    int64_t now = qx_clock::now().sec;
    if (said < 0 || now - said >= 600) {
      log_line("waiting for ClickHouse at " + ch->shown_url() + " to create the schema: " + out->summary() +
               (said < 0 ? "; retrying" : " (still, " + std::to_string(attempts) + " attempts)"));
      said = now;
    }
    if (!stop->wait(delay)) return false;
    delay = std::min(delay * 2, retry_max_ms);
  }
}

// Creates what is missing of every schema version and records the newest;
// a database of an earlier version gets the later tables beside its own.
int init_schema(load::ClickHouse* ch, const load::SchemaOptions& so, Stopper* stop, int retry_max_ms) {
  load::Reply r;
  if (!run_statement(ch, "SELECT name FROM system.tables WHERE database = " + load::sql_quote(so.database) +
                             " FORMAT TSV", stop, retry_max_ms, &r))
    return 1;
  const std::string tables = r.body;
  int recorded = 0;
  if (("\n" + tables).find("\nschema_version\n") != std::string::npos) {
    if (!run_statement(ch, "SELECT max(version) FROM " + so.database + ".schema_version", stop, retry_max_ms, &r))
      return 1;
    recorded = atoi(r.body.c_str());
  }
  const int before = load::schema_version_found(tables, recorded);
  for (const std::string& st : load::schema_statements(so))
    if (!run_statement(ch, st, stop, retry_max_ms, &r)) return 1;
  if (before < load::kSchemaVersion &&
      !run_statement(ch, "INSERT INTO " + so.database + ".schema_version (version, applied) VALUES (" +
                             std::to_string(load::kSchemaVersion) + ", now())",
                     stop, retry_max_ms, &r))
    return 1;
  log_line("schema version " + std::to_string(load::kSchemaVersion) + " present in database " + so.database +
           (so.cluster.empty() ? "" : " (cluster " + so.cluster + ")") + (so.replicated ? ", replicated" : "") +
           (before > 0 && before < load::kSchemaVersion ? ", upgraded from version " + std::to_string(before) : ""));
  return 0;
}

// Files removed from a directory (the operator's clean-up of old dumps)
// leave the state file, so it holds about what the directories hold. Only a
// directory that was read and still holds a final log counts: an unmounted
// or emptied one forgets nothing.
void forget_removed(load::StateFile* state, const std::vector<std::string>& dirs,
                    const std::vector<std::string>& errors, const std::vector<load::DumpFile>& files) {
  std::set<std::string> present, live_dirs;
  for (const load::DumpFile& f : files) {
    present.insert(f.path);
    live_dirs.insert(f.path.substr(0, f.path.rfind('/')));
  }
  for (const std::string& d : dirs)
    for (const std::string& e : errors)
      if (e.rfind(d + ":", 0) == 0) live_dirs.erase(d);
  std::string error;
  if (!state->forget(
          [&](const std::string& path) {
            size_t slash = path.rfind('/');
            return slash != std::string::npos && live_dirs.count(path.substr(0, slash)) != 0 &&
                   present.count(path) == 0;
          },
          &error))
    log_line(error);
}

}  // namespace

int main(int argc, char** argv) {
  enum {
    o_url = 256, o_instance, o_state, o_database, o_init, o_cluster, o_replicated, o_once, o_rescan,
    o_slice, o_batch, o_retry, o_timeout, o_stats, o_user, o_password_file, o_ca, o_version
  };
  static const struct option longopts[] = {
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
  load::ServerOptions so;
  load::SchemaOptions schema;
  load::LoaderOptions lo;
  lo.batch_files = 100;
  std::string state_path, stats_path, password_file;
  bool init = false, once = false;
  uint64_t rescan_s = 60, retry_max_s = 30, timeout_s = 300;
  if (const char* u = getenv("QX_LOAD_USER")) so.user = u;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (opt) {
      case o_url: so.url = optarg; break;
      case o_instance: lo.encode.instance = optarg; break;
      case o_state: state_path = optarg; break;
      case o_database: schema.database = optarg; break;
      case o_init: init = true; break;
      case o_cluster: schema.cluster = optarg; break;
      case o_replicated: schema.replicated = true; break;
      case o_once: once = true; break;
      case o_rescan:
        if (!positive(optarg, 86400, &rescan_s)) return usage_error("--rescan takes seconds, 1 to 86400");
        break;
      case o_slice:
        if (!positive(optarg, 100000000, &lo.encode.slice_rows))
          return usage_error("--slice-rows takes a count, 1 to 100000000");
        break;
      case o_batch: {
        uint64_t n = 0;
        if (!positive(optarg, 10000, &n)) return usage_error("--batch-files takes a count, 1 to 10000");
        lo.batch_files = n;
        break;
      }
      case o_retry:
        if (!positive(optarg, 3600, &retry_max_s)) return usage_error("--retry-max takes seconds, 1 to 3600");
        break;
      case o_timeout:
        if (!positive(optarg, 86400, &timeout_s)) return usage_error("--timeout takes seconds, 1 to 86400");
        so.timeout_s = static_cast<long>(timeout_s);
        break;
      case o_stats: stats_path = optarg; break;
      case o_user: so.user = optarg; break;
      case o_password_file: password_file = optarg; break;
      case o_ca: so.ca_file = optarg; break;
      case o_version:
        printf("qx_load %s (%s)\n", QX_LOAD_VERSION, QX_VERSION_DATE);
        return 0;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        return usage_error(optopt != 0 ? std::string("option needs a value: ") + argv[optind - 1]
                                       : std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  std::vector<std::string> dirs(argv + optind, argv + argc);
  if (so.url.empty()) return usage_error("--url is required");
  if (so.url.rfind("http://", 0) != 0 && so.url.rfind("https://", 0) != 0)
    return usage_error("--url takes an http:// or https:// URL");
  if (!load::sql_identifier(schema.database)) return usage_error("--database takes a plain name (letters, digits, _)");
  if (!schema.cluster.empty() && !load::sql_identifier(schema.cluster))
    return usage_error("--cluster takes a plain name (letters, digits, _)");
  if (!init && dirs.empty()) return usage_error("no dump directory given");
  if (!dirs.empty()) {
    if (!plain_name(lo.encode.instance)) return usage_error("--instance takes a name of printable characters");
    if (state_path.empty()) return usage_error("--state is required");
  }
  if (!password_file.empty()) {
    if (!read_password(password_file.c_str(), &so.password)) {
      fprintf(stderr, "qx_load: %s: %s\n", password_file.c_str(), strerror(errno));
      return 1;
    }
  } else if (const char* p = getenv("QX_LOAD_PASSWORD")) {
    so.password = p;
  }
  lo.database = schema.database;
  lo.retry_max_ms = static_cast<int>(retry_max_s * 1000);
  {
    const char* id = getenv("QX_CLIENT_ID");
    std::string why;
    if (id != nullptr && !ClientId::parse(id, &lo.encode.client, &why)) {
      fprintf(stderr, "qx_load: QX_CLIENT_ID: %s\n", why.c_str());
      return 2;
    }
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Stopper stop;
  load::ClickHouse ch(so);
  if (init) {
    int rc = init_schema(&ch, schema, &stop, lo.retry_max_ms);
    if (rc != 0 || dirs.empty()) {
      curl_global_cleanup();
      return rc;
    }
  }

  load::StateFile state(state_path);
  std::string error;
  if (!state.open(&error)) {
    log_line(error);
    return 1;
  }
  if (!state.damage().empty()) log_line(state.damage() + "; asking ClickHouse which files it holds");
  load::DirWatch watch;
  if (!once)
    for (const std::string& d : dirs)
      if (!watch.add(d, &error)) log_line(error + " (found by the rescan only)");

  load::Loader loader(&ch, &state, lo, [&stop](int ms) { return stop.wait(ms); }, log_line);
  load::Stats stats(stats_path, lo.encode.instance, qx_clock::now().sec);
  int status = 0;
  int64_t last_lag_log = 0;
  // While the server is awaited the stats file still moves (the waiting
  // gauge, the age of the last success) and the lag is logged as the wait
  // begins and every minute it lasts.
  loader.on_wait([&](bool began) {
    stats.write(loader.counters());
    int64_t now = qx_clock::now().sec;
    if (stats.lag_files() > 0 && (began || now - last_lag_log >= 60)) {
      log_line(stats.lag_text());
      last_lag_log = now;
    }
  });
  std::set<std::string> links_named;
  for (;;) {
    std::vector<std::string> errors, links;
    std::vector<load::DumpFile> files = load::scan_dump_dirs(dirs, &errors, &links);
    for (const std::string& e : errors) log_line(e);
    for (const std::string& l : links)
      if (links_named.insert(l).second) log_line(l + ": a symbolic link, not loaded (only regular files are)");
    if (!errors.empty()) status = 1;
    forget_removed(&state, dirs, errors, files);
    stats.set_pending(files, state);
    stats.write(loader.counters());
    if (stats.lag_files() > 0 && (once || qx_clock::now().sec - last_lag_log >= 60)) {
      log_line(stats.lag_text());
      last_lag_log = qx_clock::now().sec;
    }
    uint64_t rejected = loader.counters().files_rejected;
    bool done = loader.load(files, [&] {
      stats.loaded_one(files, state);
      stats.write(loader.counters());
    });
    if (loader.counters().files_rejected != rejected) status = 1;
    if (!loader.fatal().empty()) {
      log_line(loader.fatal());
      status = 1;
      break;
    }
    stats.set_pending(files, state);
    stats.write(loader.counters());
    if (!done) break;  // told to stop
    if (once) {
      const load::LoaderCounters& c = loader.counters();
      log_line("loaded " + std::to_string(c.files_loaded) + " file(s): " + std::to_string(c.rows[0]) +
               " transactions, " + std::to_string(c.rows[1]) + " exporter statistics, " +
               std::to_string(c.rows[2]) + " intervals, " + std::to_string(c.rows[3]) + " IPv6 transactions" +
               (c.rows_found != 0 ? " (" + std::to_string(c.rows_found) +
                                        " rows of them found stored after an answer was lost)"
                                  : "") +
               (c.files_rejected != 0 ? "; " + std::to_string(c.files_rejected) + " set aside" : ""));
      break;
    }
    // Until a final log appears, the rescan falls due, or a stop signal.
    struct pollfd p[2] = {{stop.fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    int64_t until = qx_clock::now().sec + static_cast<int64_t>(rescan_s);
    bool go = false, quit = false;
    while (!go && !quit) {
      int64_t left = until - qx_clock::now().sec;
      if (left <= 0) break;
      poll(p, watch.fd() >= 0 ? 2 : 1, static_cast<int>(left * 1000));
      if (stop.stopped()) quit = true;
      else if (watch.fd() >= 0 && (p[1].revents & POLLIN) != 0) go = watch.drain();
    }
    if (quit) break;
  }
  curl_global_cleanup();
  return status;
}
