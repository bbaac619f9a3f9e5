// qx_dump --plot traffic: the SVG parses, carries the series, the alerts and
// the rule change, and renders in a real browser. The rendering check needs
// Debian's chromium and python3; without them it is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

#include "output/scramline.h"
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
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 10, true);
  EXPECT_NE(text.find("<polyline"), std::string::npos);
  EXPECT_NE(text.find("rules 1&#8594;2"), std::string::npos);
  EXPECT_NE(text.find("01:50"), std::string::npos);  // local time axis (TZ=UTC here)
  // Self-contained: no scripts, no external references.
  EXPECT_EQ(text.find("<script"), std::string::npos);
  EXPECT_EQ(text.find("href"), std::string::npos);
  EXPECT_EQ(text.find("@font-face"), std::string::npos);

  r = e2e::run_program(e2e::program_path("qx_dump"), {"--plot", "traffic", dir.path()});
  EXPECT_EQ(r.status, 2);

  std::string python = find_program("python3");
  std::string chromium = find_program("chromium");
  if (python.empty() || chromium.empty()) GTEST_SKIP() << "needs python3 and chromium (Debian package chromium)";
  r = e2e::run_program(python, {"-c", "import sys, xml.etree.ElementTree as E; "
                                      "print(len(list(E.parse(sys.argv[1]).getroot().iter())))", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stoi(r.out), 30);
  std::string png = dir.file("shot.png");
  r = e2e::run_program(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--user-data-dir=" + dir.file("profile"), "--window-size=1000,640",
                        "--screenshot=" + png, "file://" + svg},
                       {{"HOME", dir.path()}}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string script = dir.write("count.py", kCountPixels);
  r = e2e::run_program(python, {script, png});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines, labels and marks: far more than a blank page's none.
  EXPECT_GT(std::stol(r.out), 2000) << r.out;
}

}  // namespace
