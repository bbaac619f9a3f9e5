// qx_dump --plot traffic and --plot baseline: the SVG parses, carries the
// series, the alerts and the rule change, or the week's baseline with its
// band, and renders in a real browser. The rendering check needs Debian's
// chromium and python3; without them it is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "format/line_codec.h"
#include "tests/e2e/harness.h"

namespace {

const char kClientText[] = "0x1A2B3C4D,0,0,7";
const uint32_t kClient[4] = {0x1A2B3C4D, 0, 0, 7};

std::string encode(const std::vector<std::string>& run) {
  std::string bytes;
  scram_state st;
  scram_seed(&st, kClient, -1);
  for (std::string s : run) {
    std::vector<unsigned char> out(s.size() + 5);
    size_t n = scram_encode_line(&st, s.data(), s.size(), out.data());
    bytes.append(reinterpret_cast<char*>(out.data()), n);
  }
  return bytes;
}

std::string slurp(const std::string& path) {
  std::string b;
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return b;
  for (int c; (c = getc(fp)) != EOF;) b.push_back(static_cast<char>(c));
  fclose(fp);
  return b;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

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

TEST(QxDumpPlotE2E, TrafficSvgParsesAndRenders) {
  e2e::TempDir dir;
  const uint32_t t0 = 1270000200;
  for (uint32_t i = 0; i < 12; ++i) {
    uint32_t start = t0 + 300 * i;
    char buf[160];
    std::string alerts = i == 4 ? "|SH121.00,100.00,10.00,2|BH9000.00,5000.00,20.00,2"
                         : i == 8 ? "|BL10.00,5000.00,20.00,1|RC1,2\n" : "";
    snprintf(buf, sizeof buf, "CR1%x2|NL0A000001%s|\n", start, alerts.c_str());
    std::vector<std::string> run{buf};
    for (uint32_t k = 0; k < 1 + (i * 7) % 5; ++k) {
      snprintf(buf, sizeof buf, "TI%08X|BY%u|PK3|FL1|TS0|DU0", start + k, 1000 * (i + 1) * (k + 1));
      run.push_back(buf);
    }
    snprintf(buf, sizeof buf, "pkt_%08X", start + 300);
    dir.write(buf, encode(run));
  }
  std::string svg = dir.file("traffic.svg");
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"),
                                      {"--plot", "traffic", "-R", dir.path(), "-o", svg},
                                      {{"QX_CLIENT_ID", kClientText}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string text = slurp(svg);
  expect_self_contained(text);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 10, true);
  EXPECT_NE(text.find("<polyline"), std::string::npos);
  EXPECT_NE(text.find("rules 1&#8594;2"), std::string::npos);
  EXPECT_NE(text.find("01:50"), std::string::npos);  // local time axis (TZ=UTC here)

  r = e2e::run_program(e2e::program_path("qx_dump"), {"--plot", "traffic", dir.path()});
  EXPECT_EQ(r.status, 2);

  expect_renders(dir, svg, "1000,640");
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
  const std::string saved = slurp(data);
  ASSERT_EQ(saved.rfind("#Day Hour Flag Entry Aver.", 0), 0u);
  const int built = built_hours(saved);
  ASSERT_GE(built, 120);  // the hour it ran in, when not one built before

  std::string svg = dir.file("baseline.svg");
  e2e::RunResult r = e2e::run_program(e2e::program_path("qx_dump"),
                                      {"--plot", "baseline", data, "--conf", opts.conf, "-o", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string text = slurp(svg);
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
  text = slurp(bare);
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
