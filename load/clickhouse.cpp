/*
 * Talks to a ClickHouse server by HTTP POST through one libcurl easy handle, created in the
 * constructor and reused by every request. query sends the SQL itself as the body to the
 * configured URL; insert puts the statement, an optional query_id and extra settings into the
 * URL's query string and sends the data as the body. Both go through post, which resets the
 * handle, applies options and headers, runs the transfer and turns the outcome into a Reply.
 * shown_url strips credentials from the URL for messages, and sql_quote builds string literals.
 */
#include "load/clickhouse.h"

#include <curl/curl.h>

#include <cstring>

namespace load {

// With no reply only the transport error is given; otherwise the body's first line, cut to 300
// characters plus "...", follows the status, and status 404 with an empty body gives just "HTTP
// 404".
std::string Reply::summary() const {
  if (!reached) return error;
  std::string first = body.substr(0, body.find('\n'));
  if (first.size() > 300) first = first.substr(0, 300) + "...";
  return "HTTP " + std::to_string(status) + (first.empty() ? "" : ": " + first);
}

// Each quote or backslash gets a backslash before it, so it's becomes 'it\'s'.
std::string sql_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

namespace {

// libcurl write callback: appends each chunk to the string given as write data and returns the
// full count, since a smaller return makes libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

}  // namespace

ClickHouse::ClickHouse(ServerOptions o) : o_(std::move(o)) { curl_ = curl_easy_init(); }

ClickHouse::~ClickHouse() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

std::string ClickHouse::escape(const std::string& s) {
  // Needs the handle made in the constructor; a null result yields an empty string.
  char* e = curl_easy_escape(curl_, s.data(), static_cast<int>(s.size()));
  std::string r = e != nullptr ? e : "";
  curl_free(e);
  return r;
}

std::string ClickHouse::shown_url() const {
  std::string u = o_.url;
  size_t scheme = u.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = u.find('/', start);
  size_t at = u.rfind('@', slash == std::string::npos ? u.size() : slash);
  if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
  return u;
}

Reply ClickHouse::post(const std::string& url, const std::string& body) {
  Reply r;
  if (curl_ == nullptr) {
    r.error = "libcurl could not be initialised";
    return r;
  }
  CURL* c = curl_;
  // The reset clears every option of the previous request, headers and callbacks included, so each
  // call sets them all again while the open connection stays cached.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the data, so body must outlive curl_easy_perform below, which it does
  // as both stay within this call.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o_.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o_.timeout_s);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only the URL's own scheme family: no redirects to elsewhere.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!o_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o_.ca_file.c_str());
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  // No "Expect: 100-continue" round trip for large bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::string user_h, key_h;
  if (!o_.user.empty()) {
    user_h = "X-ClickHouse-User: " + o_.user;
    headers = curl_slist_append(headers, user_h.c_str());
  }
  if (!o_.password.empty()) {
    key_h = "X-ClickHouse-Key: " + o_.password;
    headers = curl_slist_append(headers, key_h.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl's own account of a failure (which certificate check, which
  // address), beside its general text for the code.
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    r.reached = true;
    // Any HTTP status counts as reached; ok() then requires 200.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
    // The detail is appended only when it was filled in and differs from the general text.
    if (detail[0] != '\0' && r.error != detail) r.error += std::string(" (") + detail + ")";
  }
  // The error buffer and header list are detached before they go out of scope, so the reused
  // handle keeps no pointer to them.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // The key header's bytes are zeroed before the string is released.
  if (!key_h.empty()) memset(key_h.data(), 0, key_h.size());
  return r;
}

Reply ClickHouse::query(const std::string& sql) { return post(o_.url, sql); }

Reply ClickHouse::insert(const std::string& statement,
                         const std::vector<std::pair<std::string, std::string>>& settings,
                         const std::string& body, const std::string& query_id) {
  std::string url = o_.url;
  // Parameters join with '&' when the URL already carries a query string, otherwise the query
  // string starts with '?'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "query=" + escape(statement);
  if (!query_id.empty()) url += "&query_id=" + escape(query_id);
  // Setting names are appended as given; only their values are URL-encoded.
  for (const auto& [name, value] : settings) url += "&" + name + "=" + escape(value);
  return post(url, body);
}

}  // namespace load
