// qx_dump --plot traffic and --plot baseline: the SVG parses, carries the
// series, the alerts and the rule change, or the week's baseline with its
// band, and renders in a real browser; qx_dump --report: the HTML page
// renders without a request and its tables agree with --top. The rendering check needs Debian's
// chromium and python3; without them it is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "format/line_codec.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::find_program;

const char kClientText[] = "0x1A2B3C4D,0,0,7";
const ClientId kClient{{0x1A2B3C4D, 0, 0, 7}};

// Counts the pixels of a PNG that are not white (python3 reads the PNG with
// its own zlib; RGB or RGBA, 8 bits, as Chromium writes them).
const char kCountPixels[] = R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'\x89PNG\r\n\x1a\n'
i, idat = 8, b''
while i < len(d):
    n, t = struct.unpack('>I4s', d[i:i+8])
    if t == b'IHDR': w, h, depth, ctype = struct.unpack('>IIBB', d[i+8:i+18])
    if t == b'IDAT': idat += d[i+8:i+8+n]
    i += 12 + n
bpp = 4 if ctype == 6 else 3
raw, stride, prev, out, p = zlib.decompress(idat), w * bpp, bytearray(w * bpp), 0, 0
for y in range(h):
    f, line = raw[p], bytearray(raw[p+1:p+1+stride]); p += 1 + stride
    for x in range(stride):
        a = line[x-bpp] if x >= bpp else 0; b = prev[x]; c = prev[x-bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += sum(1 for x in range(0, stride, bpp) if line[x:x+3] != b'\xff\xff\xff')
    prev = line
print(out)
)";

// The SVG parses as XML with many elements, and Chromium's headless
// screenshot of it is far from blank.
void expect_renders(const e2e::TempDir& dir, const std::string& svg, const std::string& size) {
  std::string python = find_program("python3");
  std::string chromium = find_program("chromium");
  if (python.empty() || chromium.empty()) GTEST_SKIP() << "needs python3 and chromium (Debian package chromium)";
  e2e::RunResult r = e2e::run_program(python, {"-c", "import sys, xml.etree.ElementTree as E; "
                                      "print(len(list(E.parse(sys.argv[1]).getroot().iter())))", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stoi(r.out), 30);
  std::string png = svg + ".png";
  r = e2e::run_program(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--user-data-dir=" + dir.file("profile"), "--window-size=" + size,
                        "--screenshot=" + png, "file://" + svg},
                       {{"HOME", dir.path()}}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string script = dir.write("count.py", kCountPixels);
  r = e2e::run_program(python, {script, png});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines, labels and marks: far more than a blank page's none.
  EXPECT_GT(std::stol(r.out), 2000) << r.out;
}

void expect_self_contained(const std::string& text) {
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_EQ(text.find("<script"), std::string::npos);
  EXPECT_EQ(text.find("href"), std::string::npos);
  EXPECT_EQ(text.find("@font-face"), std::string::npos);
}

// Forward declaration: the prepared week below also serves the traffic picture.
std::string prepared_baseline();

TEST(QxDumpPlotE2E, TrafficSvgParsesAndRenders) {
  e2e::TempDir dir;
  const uint32_t t0 = 1270000200;
  for (uint32_t i = 0; i < 12; ++i) {
    if (i == 6 || i == 7) continue;  // the collector was down: no files
    uint32_t start = t0 + 300 * i;
    char buf[160];
    std::string alerts = i == 4 ? "|SH121.00,100.00,10.00,2|BH9000.00,5000.00,20.00,2"
                         : i == 8 ? "|BL10.00,5000.00,20.00,1|RC1,2\n" : "";
    snprintf(buf, sizeof buf, "CR1%x2|NL0A000001%s|\n", start, alerts.c_str());
    std::vector<std::string> run{buf};
    for (uint32_t k = 0; k < 1 + (i * 7) % 5; ++k) {
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK3|FL1|PR%X|TS0|DU0", start + k, 1000 * (i + 1) * (k + 1),
               k % 2 ? 17 : 6);
      run.push_back(buf);
    }
    snprintf(buf, sizeof buf, "pkt_%08X", start + 300);
    dir.write(buf, e2e::encode_runs({run}, kClient));
  }
  std::string svg = dir.file("traffic.svg");
  std::string data = dir.write("baseline.dat", prepared_baseline());
  std::string conf = dir.write("baseline.conf", "entryUpperFold 3\nentryLowerFold 1.5\nbytesUpperThreshold 2,S\n");
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"),
                                      {"--plot", "traffic", "-R", dir.path(), "--baseline", data, "--conf", conf,
                                       "--split", "proto", "-o", svg},
                                      {{"QX_CLIENT_ID", kClientText}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string text = e2e::read_file(svg);
  expect_self_contained(text);
  EXPECT_NE(text.find("rules 1&#8594;2"), std::string::npos);
  EXPECT_NE(text.find(">01:50<"), std::string::npos);  // local time axis (TZ=UTC here)
  EXPECT_NE(text.find("Wed 2010-03-31"), std::string::npos);  // the date under the first label
  // The first interval: 1000 bytes, 3 packets, 1 flow in 300 s.
  EXPECT_NE(text.find("<title>2010-03-31 01:50:00 to 01:55:00: 26.7 bit/s, 0.01 pkt/s, 0.0033 flows/s, 1 transactions; "
                      "TCP 26.7 bit/s</title>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("baseline alert band"), std::string::npos);
  EXPECT_NE(text.find("interval 300 s"), std::string::npos);

  r = e2e::run_program(e2e::program_path("qx_dump"), {"--plot", "traffic", dir.path()});
  EXPECT_EQ(r.status, 2);

  expect_renders(dir, svg, "1000,820");
}

// Baseline data file: hours 0 to 119 of the week built, with a daily swing,
// the rest (Friday and Saturday) left for the collector to build. Values per
// minute.
std::string prepared_baseline() {
  std::string text =
      "#Day Hour Flag Entry Aver.    Entry Devia.   Entry Max      Entry Min      Bytes Aver.  "
      "  Bytes Devia.   Bytes Max      Bytes Min\n";
  for (int s = 0; s < 168; ++s) {
    bool built = s < 120;
    double m = built ? 200 + 150 * std::sin(s % 24 * 3.14159 / 12) : 0, d = built ? 20 + s % 7 : 0;
    char line[256];
    snprintf(line, sizeof line, "%d %2d %2d %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f %14.2f\n",
             s / 24, s % 24, built ? 3 : 0, m, d, m + 3 * d, std::max(0.0, m - 2 * d), m * 1500, d * 1500,
             (m + 3 * d) * 1500, std::max(0.0, m - 2 * d) * 1500);
    text += line;
  }
  return text;
}

int built_hours(const std::string& text) {
  int n = 0;
  size_t at = 0;
  for (size_t e; (e = text.find('\n', at)) != std::string::npos; at = e + 1) {
    int d, h, f;
    if (text[at] != '#' && sscanf(text.c_str() + at, "%d %d %d", &d, &h, &f) == 3 && f != 0) ++n;
  }
  return n;
}

// A baseline file the collector itself saved, after building the hour it ran
// in, drawn with the folds of the configuration it ran with.
TEST(QxDumpPlotE2E, BaselineSvgFromTheCollectorsFileParsesAndRenders) {
  e2e::TempDir dir;
  const std::string data = dir.write("baseline.dat", prepared_baseline());
  e2e::ConfigSpec cfg;
  cfg.common["entryUpperFold"] = "3";
  cfg.common["entryLowerFold"] = "1.5";
  cfg.common["bytesUpperThreshold"] = "2,S";
  cfg.common["bytesLowerThreshold"] = "5000,B";
  cfg.common["validPoints"] = "0";
  cfg.common["alertToSecond"] = "true";  // every dump a sample, so the hour builds
  e2e::CollectorOptions opts;
  opts.interval = 2;
  opts.conf = e2e::write_config(dir, cfg);
  opts.env["TZ"] = "UTC";
  {
    e2e::Collector c(dir, opts);
    ASSERT_TRUE(c.start()) << c.out() << c.err();
    e2e::V5Record rec;
    rec.src = 0x0A000001, rec.dst = 0x0A000002, rec.packets = 3, rec.bytes = 4000, rec.proto = 6;
    c.send(e2e::make_v5({rec}, 1));
    ASSERT_TRUE(c.wait_for_final_logs(2));
    ASSERT_EQ(c.stop(), 0) << c.err();
    ASSERT_NE(c.out().find("baseline modified since last save, dump to file " + data), std::string::npos)
        << c.out();
  }
  const std::string saved = e2e::read_file(data);
  ASSERT_EQ(saved.rfind("#Day Hour Flag Entry Aver.", 0), 0u);
  const int built = built_hours(saved);
  ASSERT_GE(built, 120);  // the hour it ran in, when not one built before

  std::string svg = dir.file("baseline.svg");
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"),
                                      {"--plot", "baseline", data, "--conf", opts.conf, "-o", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string text = e2e::read_file(svg);
  expect_self_contained(text);
  for (const char* want : {"transactions per minute", "bytes per minute", ">Sun<", ">Wed<", ">Sat<", ">06h<",
                           ">18h<", "<polygon", "mean + 3.00 dev", "mean - 1.50 dev", "mean + 2.00 dev",
                           "lower limit 5k per step (not drawn)"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_NE(text.find(" " + std::to_string(built) + " of 168 hours have a baseline"), std::string::npos);
  EXPECT_NE(text.find("fill=\"#eeeeee\""), std::string::npos);  // the hours still without one

  // Without the configuration: no band, and the picture says why.
  std::string bare = dir.file("bare.svg");
  r = e2e::run_program(e2e::program_path("qx_dump"), {"--plot", "baseline", data, "-o", bare});
  ASSERT_EQ(r.status, 0) << r.err;
  text = e2e::read_file(bare);
  EXPECT_EQ(text.find("<polygon"), std::string::npos);
  EXPECT_NE(text.find("alert band not drawn"), std::string::npos);

  expect_renders(dir, svg, "1000,700");
}

TEST(QxDumpPlotE2E, BaselinePlotRefusesWhatItCannotDraw) {
  e2e::TempDir dir;
  const std::string data = dir.write("baseline.dat", prepared_baseline());
  const std::string out = dir.file("b.svg");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--plot", "baseline", data}, 2, "needs -o FILE"},
      {{"--plot", "baseline", "-o", out}, 2, "needs one baseline data file"},
      {{"--plot", "baseline", data, data, "-o", out}, 2, "needs one baseline data file"},
      {{"--plot", "baseline", data, "--top", "3", "-o", out}, 2, "nothing else"},
      {{"--plot", "weekly", data, "-o", out}, 2, "--plot takes traffic or baseline"},
      {{"--conf", data, data}, 2, "--conf goes with --plot baseline"},
      {{"--plot", "baseline", dir.file("none.dat"), "-o", out}, 1, "none.dat: No such file or directory"},
      {{"--plot", "baseline", data, "--conf", dir.file("none.conf"), "-o", out}, 1, "none.conf: No such file"},
      {{"--plot", "baseline", data, "-o", dir.file("no/such/dir.svg")}, 1, "dir.svg: No such file"},
  };
  for (const Case& c : cases) {
    e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// A proxy on loopback for Chromium: every request the browser makes (http,
// https or a name to resolve) arrives here, is written down by its request
// line and refused. Runs on its own thread until destroyed; bounded by a
// poll timeout so it stops by itself.
class ProxyTrap {
 public:
  ProxyTrap() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyTrap() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[2048];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      std::string head = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head.substr(0, head.find('\r')));
      }
      const char kNo[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(c, kNo, sizeof kNo - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Requests of the page itself: Chromium's own calls home (time, updates,
// accounts, on Google's hosts) are not the page's doing.
std::vector<std::string> page_requests(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  std::regex own("^[A-Z]+ (https?://)?[a-z0-9.-]*(google\\.com|googleapis\\.com|gstatic\\.com|gvt[12]\\.com)[:/ ].*");
  for (const std::string& r : all)
    if (!std::regex_match(r, own)) out.push_back(r);
  return out;
}

// Renders a page with every request sent to the trap; returns the PNG path.
std::string render_offline(const e2e::TempDir& dir, const std::string& page, ProxyTrap* trap, const char* name) {
  std::string png = dir.file(name);
  e2e::RunResult r = e2e::run_program(
      find_program("chromium"),
      {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + dir.file(std::string("profile-") + name),
       "--proxy-server=127.0.0.1:" + std::to_string(trap->port()), "--proxy-bypass-list=<-loopback>",
       "--window-size=1100,1800", "--screenshot=" + png, "file://" + page},
      {{"HOME", dir.path()}}, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  return png;
}

// Rows of one top table of the report: key, then the exact numbers of
// bytes, packets, flows, transactions, then the share.
std::vector<std::vector<std::string>> report_rows(const std::string& html, const std::string& caption) {
  std::vector<std::vector<std::string>> rows;
  size_t at = html.find("<caption>" + caption + "</caption>");
  if (at == std::string::npos) return rows;
  std::string table = html.substr(at, html.find("</table>", at) - at);
  std::regex row("<tr><td>([^<]*)</td><td class=\"n\" title=\"([0-9]+)\">[^<]*</td><td class=\"n\" title=\"([0-9]+)\">"
                 "[^<]*</td><td class=\"n\" title=\"([0-9]+)\">[^<]*</td><td class=\"n\" title=\"([0-9]+)\">[^<]*</td>"
                 "<td class=\"n\">([0-9.]+%)");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
  return rows;
}

}  // namespace

// The report of a day of dumps from two exporters (one of them with v9
// statistics lines): self-contained, rendered by Chromium without a single
// request, and its tables say what qx_dump --top says.
TEST(QxDumpReportE2E, SelfContainedRendersOfflineAndAgreesWithTop) {
  std::string python = find_program("python3");
  if (python.empty() || find_program("chromium").empty()) GTEST_SKIP() << "needs python3 and chromium";
  e2e::TempDir dir;
  const uint32_t t0 = 1270000200;
  uint32_t rng = 7;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
  for (uint32_t i = 0; i < 48; ++i) {
    if (i >= 20 && i < 24) continue;  // a gap
    uint32_t start = t0 + 300 * i;
    char buf[200];
    std::string alerts = i == 10 ? "|SH500.00,100.00,10.00,4" : i == 30 ? "|BL10.00,5000.00,20.00,1|RC1,2\n" : "";
    bool v9 = i % 2 == 0;
    snprintf(buf, sizeof buf, "CR1%x2|NL%s%s%s|\n", start, v9 ? "0A000001" : "0A000002",
             v9 ? "|PR10|PL2" : "", alerts.c_str());
    std::vector<std::string> run{buf};
    if (v9) run.push_back("EG3|VE9|RC10|DL1|CL1|OO0|OM0|SQ" + std::to_string(100 + i * 12) + "|EQ" +
                          std::to_string(109 + i * 12) + "|ST0|CT5|DI1");
    std::vector<std::string> lines;
    for (int k = 0; k < 40; ++k) {
      uint32_t proto = next() % 5 == 0 ? 17 : next() % 9 == 0 ? 1 : 6;
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK%u|FL%u|SI0A0000%02X|DIC0A801%02X|SP%X|DP%X|PR%X|TS0|DU0",
               start + static_cast<uint32_t>(k), 100 + next() % 100000, 1 + next() % 50, 1 + next() % 3,
               next() % 40, next() % 60, next() % 3 == 0 ? 0xFFFFFFB0u : 1024 + next() % 5, next() % 4 ? 443 : 53,
               proto);
      lines.push_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    run.insert(run.end(), lines.begin(), lines.end());
    snprintf(buf, sizeof buf, "pkt_%08X", start + 300);
    dir.write(buf, e2e::encode_runs({run}, kClient));
  }
  std::string data = dir.write("baseline.dat", prepared_baseline());
  std::string conf = dir.write("baseline.conf", "entryUpperFold 3\nentryLowerFold 1.5\nbytesUpperThreshold 2,S\n");
  std::string page = dir.file("report.html");
  const std::map<std::string, std::string> env = {{"QX_CLIENT_ID", kClientText}, {"TZ", "UTC"}};
  const std::vector<std::string> window = {"--from", "2010-03-31 01:50", "--to", "2010-03-31 06:00"};
  std::vector<std::string> args = {"--report", "-R", dir.path(), "--baseline", data, "--conf", conf, "-o", page};
  args.insert(args.end(), window.begin(), window.end());
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"), args, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string html = e2e::read_file(page);

  // Nothing that could fetch: no scripts, no links or sources, no styles
  // from elsewhere; a policy forbids all of it anyway.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_FALSE(std::regex_search(html, std::regex("(src|href)\\s*=", std::regex::icase)));
  EXPECT_FALSE(std::regex_search(html, std::regex("url\\(|@import|@font-face", std::regex::icase)));
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);

  // Each top table equals qx_dump --top 10 --by F.
  struct {
    const char* caption;
    const char* by;
  } tables[] = {{"Sources", "src"}, {"Destinations", "dst"}, {"Ports (either side)", "port"}, {"Protocols", "proto"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.by);
    std::vector<std::string> top = {"--top", "10", "--by", t.by, "--format", "csv", "--signed-ports", "-R", dir.path()};
    top.insert(top.end(), window.begin(), window.end());
    e2e::RunResult q = e2e::run_program(e2e::program_path("qx_dump"), top, env);
    ASSERT_EQ(q.status, 0) << q.err;
    std::vector<std::vector<std::string>> rows = report_rows(html, t.caption);
    std::vector<std::string> csv;
    for (size_t a = 0, e; (e = q.out.find('\n', a)) != std::string::npos; a = e + 1) csv.push_back(q.out.substr(a, e - a));
    ASSERT_EQ(rows.size() + 1, csv.size()) << q.out;
    ASSERT_GE(rows.size(), 3u);
    // The total of bytes, for the shares: from the report's own total line.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, std::regex("<td>bytes</td><td class=\"n\" title=\"([0-9]+)\"")));
    double total = std::stod(m[1]);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<std::string> c;  // key,transactions,flows,packets,bytes
      std::string line = csv[i + 1];
      for (size_t a = 0, e; a <= line.size(); a = e + 1) {
        e = line.find(',', a);
        if (e == std::string::npos) e = line.size();
        c.push_back(line.substr(a, e - a));
      }
      std::string key = c[0];
      if (std::string(t.by) == "proto") key = key == "6" ? "TCP" : key == "17" ? "UDP" : key == "1" ? "ICMP" : key;
      EXPECT_EQ(rows[i][0], key);
      EXPECT_EQ(rows[i][1], c[4]);  // bytes
      EXPECT_EQ(rows[i][2], c[3]);  // packets
      EXPECT_EQ(rows[i][3], c[2]);  // flows
      EXPECT_EQ(rows[i][4], c[1]);  // transactions
      char share[32];
      snprintf(share, sizeof share, "%.1f%%", 100 * std::stod(c[4]) / total);
      EXPECT_EQ(rows[i][5], share);
    }
  }
  // Negated ports show as the service they stand for.
  EXPECT_NE(html.find("<tr><td>-80</td>"), std::string::npos);
  // Exporter statistics: 22 v9 intervals of 10 packets with 2 lost, by the
  // headers and by the statistics lines (the exporter alone in its
  // intervals, so its address is known).
  EXPECT_NE(html.find("export packets received 220, lost 44 (16.7%)"), std::string::npos) << html;
  EXPECT_NE(html.find("<tr><td>3</td><td>v9</td><td>10.0.0.1</td><td class=\"n\" title=\"22\">22</td>"
                      "<td class=\"n\" title=\"220\">220</td><td class=\"n\" title=\"44\">44</td>"
                      "<td class=\"n\">16.7%</td>"),
            std::string::npos)
      << html;
  // Alerts and the rule switch, in time order.
  size_t a1 = html.find("<td>2010-03-31 02:40:00</td><td>transactions high</td><td>500.00 (mean 100.00");
  size_t a2 = html.find("<td>2010-03-31 04:20:00</td><td>bytes low</td>");
  size_t a3 = html.find("<td>2010-03-31 04:20:00</td><td>rule switch</td><td>rule set 1 to 2</td>");
  EXPECT_NE(a1, std::string::npos);
  EXPECT_NE(a2, std::string::npos);
  EXPECT_NE(a3, std::string::npos);
  EXPECT_LT(a1, a2);
  EXPECT_NE(html.find("Weekly baseline"), std::string::npos);
  EXPECT_NE(html.find("baseline alert band"), std::string::npos);

  // Rendered with every request trapped: none made, and the page is not blank.
  ProxyTrap trap;
  std::string png = render_offline(dir, page, &trap, "report.png");
  EXPECT_EQ(page_requests(trap.requests()), std::vector<std::string>{});
  std::string script = dir.write("count.py", kCountPixels);
  r = e2e::run_program(python, {script, png});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stol(r.out), 20000) << r.out;
  // The trap does catch a page that fetches.
  std::string fetching = dir.write("fetching.html", "<html><body><img src=\"http://quorix.invalid/x.png\"></body></html>");
  ProxyTrap control;
  render_offline(dir, fetching, &control, "fetching.png");
  std::vector<std::string> caught = page_requests(control.requests());
  ASSERT_FALSE(caught.empty());
  EXPECT_NE(caught[0].find("quorix.invalid"), std::string::npos) << caught[0];
}
