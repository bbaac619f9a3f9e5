// qx_load over HTTPS to a ClickHouse server whose certificate a private CA
// signed (made here with the openssl program): accepted with --ca-file
// naming that CA, refused without it, with libcurl's reason in the log and
// nothing loaded.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/clickhouse_server.h"
#include "tests/e2e/harness.h"

namespace {

using chtest::read_file;
using chtest::wait_until;

// CA and a server certificate for 127.0.0.1 in dir: ca.pem, server.pem, server.key.
bool make_certificates(const e2e::TempDir& dir, std::string* log) {
  // An empty path means openssl was not found; the caller then fails its assertion with this log
  // as the message.
  const std::string openssl = chtest::find_program("openssl");
  if (openssl.empty()) {
    *log = "openssl not found";
    return false;
  }
  chtest::write_file(dir.file("san.ext"), "subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n");
  // Order matters here. The first step makes the self-signed CA key and certificate, and the
  // second makes the server key and signing request. The third signs that request with the CA
  // files the first step wrote. -nodes leaves every key unencrypted, so the server can read its
  // key without a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem"),
       "-days", "2", "-subj", "/CN=qx test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("server.key"), "-out", dir.file("server.csr"),
       "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"), "-CAkey", dir.file("ca.key"),
       "-CAcreateserial", "-out", dir.file("server.pem"), "-days", "2", "-extfile", dir.file("san.ext")},
  };
  // Each step's output is appended to log, and the first failing step ends the loop, so the log
  // finishes with the reason.
  for (const auto& args : steps) {
    e2e::RunResult r = e2e::run_program(openssl, args, {}, 60);
    *log += r.out + r.err;
    if (r.status != 0) return false;
  }
  return true;
}

TEST(LoadTlsE2E, HttpsWithAPrivateCaLoadsWithCaFileAndIsRefusedWithoutIt) {
  ASSERT_FALSE(chtest::clickhouse_server_program().empty()) << "clickhouse-server not found (scripts/packages.sh)";
  e2e::TempDir dir, dumps;
  std::string log;
  ASSERT_TRUE(make_certificates(dir, &log)) << log;
  chtest::Server server(dir.file("ch"));
  chtest::ServerSetup setup;
  setup.cert_file = dir.file("server.pem");
  setup.key_file = dir.file("server.key");
  ASSERT_TRUE(server.start(setup)) << server.log();
  const ClientId client{};
  char header[64];
  // The hex values print as 7, 8 and 7 digits, so the header is 37 characters with its newline,
  // well inside the 64-byte buffer. The middle value is 60 less than the number passed to
  // write_dump below.
  snprintf(header, sizeof header, "CR%x%x%x|NL7F000001|\n", 0x1234567u, 1765000000u - 60, 0x7654321u);
  // Two transaction lines with BY100 and BY200; the final query expects their count 2 and byte sum
  // 300.
  chtest::write_dump(dumps.path(), 1765000000,
                     {header, "TI6933C305|BY100|PK1|FL1|SI0A000001|DIC0A80001|SP400|DP50|PR6|TS0|DU1",
                      "TI6933C306|BY200|PK2|FL1|SI0A000002|DIC0A80001|SP401|DP50|PR6|TS0|DU1"},
                     client);
  const std::string https = server.https_url();

  // Unknown CA: qx_load waits, and the log says why.
  chtest::Process refused;
  // There is no --ca-file, so certificate verification fails. Its own state file, state0, keeps
  // this run apart from the accepted runs below.
  ASSERT_TRUE(refused.start(e2e::program_path("qx_load"),
                            {"--url", https, "--instance", "t", "--state", dumps.file("state0"), "--once",
                             "--retry-max", "1", dumps.path()},
                            dir.file("refused.log")));
  // On the refusal qx_load keeps waiting instead of exiting, so the test watches its log for up to
  // 60 seconds, then ends it with SIGTERM and expects status 0.
  ASSERT_TRUE(wait_until([&] { return read_file(dir.file("refused.log")).find("waiting for ClickHouse") != std::string::npos; },
                         60));
  refused.signal(SIGTERM);
  EXPECT_EQ(refused.wait_exit(30), 0);
  std::string refused_log = read_file(dir.file("refused.log"));
  // The logged reason must mention both SSL and the certificate.
  EXPECT_NE(refused_log.find("SSL"), std::string::npos) << refused_log;
  EXPECT_NE(refused_log.find("certificate"), std::string::npos) << refused_log;

  // With the CA: schema and load over HTTPS.
  e2e::RunResult r;
  // The first pass creates the schema and the second loads the dumps; both get the URL and the CA
  // file prepended. args is a per-pass copy, so the insert touches only that pass, and r keeps the
  // last pass for the check on its standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{"--init-schema"},
                                        std::vector<std::string>{"--instance", "t", "--state", dumps.file("state"),
                                                                 "--once", dumps.path()}}) {
    args.insert(args.begin(), {"--url", https, "--ca-file", dir.file("ca.pem")});
    r = e2e::run_program(e2e::program_path("qx_load"), args, {}, 60);
    ASSERT_EQ(r.status, 0) << r.err << server.log();
  }
  EXPECT_NE(r.err.find("loaded 1 file(s): 2 transactions"), std::string::npos) << r.err;
  // ClickHouse answers tab-separated: 2 rows and 100 + 200 bytes.
  EXPECT_EQ(server.query("SELECT count(), sum(bytes) FROM quorix.transactions"), "2\t300");
}

}  // namespace
