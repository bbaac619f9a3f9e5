// ClickHouse's HTTP interface through libcurl: statements and RowBinary
// inserts on one kept-alive connection. Credentials travel in the
// X-ClickHouse-User / X-ClickHouse-Key headers, never in the URL; https URLs
// get libcurl's TLS with peer and host verification.
#pragma once

#include <string>
#include <vector>

typedef void CURL;

namespace load {

struct ServerOptions {
  std::string url;       // http://HOST:8123/ or https://...
  std::string user;      // empty: the server's default user
  std::string password;  // empty: none
  std::string ca_file;   // extra CA bundle for https; empty: the system's
  long connect_timeout_s = 10;
  long timeout_s = 300;
};

struct Reply {
  bool reached = false;  // an HTTP answer came back
  long status = 0;       // HTTP status when reached
  std::string body;      // the answer (an error text when status != 200)
  std::string error;     // transport failure when !reached
  bool ok() const { return reached && status == 200; }
  // One line for the log: the transport error or the server's first line.
  std::string summary() const;
};

class ClickHouse {
 public:
  explicit ClickHouse(ServerOptions o);
  ~ClickHouse();
  ClickHouse(const ClickHouse&) = delete;
  ClickHouse& operator=(const ClickHouse&) = delete;

  // Runs one statement (sent as the request body); the answer in TSV.
  Reply query(const std::string& sql);
  // POSTs body as the data of an INSERT statement; settings are extra
  // name=value URL parameters (values URL-encoded here). A query_id that is
  // not empty names the insert on the server (system.processes), and the
  // server refuses a second one of that name while the first still runs.
  Reply insert(const std::string& statement, const std::vector<std::pair<std::string, std::string>>& settings,
               const std::string& body, const std::string& query_id = {});

  // The URL as it may appear in messages (any user:password@ removed).
  std::string shown_url() const;

 private:
  Reply post(const std::string& url, const std::string& body);
  std::string escape(const std::string& s);

  ServerOptions o_;
  CURL* curl_ = nullptr;
};

// SQL string literal with quotes and backslashes escaped.
std::string sql_quote(const std::string& s);

}  // namespace load
