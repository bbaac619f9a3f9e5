#include "query/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace query {

namespace {

std::string num(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// 1.5k, 20M: short axis labels.
std::string si(double v) {
  const char* units[] = {"", "k", "M", "G", "T", "P"};
  int u = 0;
  while (std::fabs(v) >= 1000 && u < 5) v /= 1000, ++u;
  char b[32];
  snprintf(b, sizeof b, v == std::floor(v) ? "%.0f%s" : "%.1f%s", v, units[u]);
  return b;
}

std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else if (static_cast<unsigned char>(c) < 0x20) o += ' ';
    else o += c;
  }
  return o;
}

// A step of 1, 2 or 5 times a power of ten giving about n ticks up to max.
double nice_step(double max, int n) {
  if (max <= 0) return 1;
  double raw = max / n, p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * p) return m * p;
  return 10 * p;
}

std::string local_time(uint32_t t, const char* fmt) {
  time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char b[64];
  strftime(b, sizeof b, fmt, &tm);
  return b;
}

}  // namespace

std::string traffic_svg(const std::vector<IntervalPoint>& points, const std::string& title) {
  const int W = 1000, H = 640, left = 80, right = 20, top = 60, panel = 230, gap = 50;
  const int plot_w = W - left - right;
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(W) + "\" height=\"" +
       std::to_string(H) + "\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"24\" font-size=\"16\">" + escape(title) + "</text>\n";
  if (points.empty()) {
    s += "<text x=\"" + std::to_string(W / 2) + "\" y=\"" + std::to_string(H / 2) +
         "\" text-anchor=\"middle\">no intervals in the input</text>\n</svg>\n";
    return s;
  }
  uint32_t t0 = points.front().time, t1 = points.back().time;
  for (const IntervalPoint& p : points) t0 = std::min(t0, p.time), t1 = std::max(t1, p.time);
  double span = t1 > t0 ? t1 - t0 : 1;
  auto x = [&](uint32_t t) { return left + (t - t0) / span * plot_w; };

  struct Panel {
    const char* name;
    double IntervalPoint::*value;
    char IntervalPoint::*alert;
  } panels[] = {{"bytes per interval", &IntervalPoint::bytes, &IntervalPoint::traffic_alert},
                {"transactions per interval", &IntervalPoint::transactions, &IntervalPoint::entry_alert}};
  for (int k = 0; k < 2; ++k) {
    const Panel& pn = panels[k];
    int y0 = top + k * (panel + gap);
    double max = 0;
    for (const IntervalPoint& p : points) max = std::max(max, p.*(pn.value));
    double step = nice_step(max, 5), ymax = std::max(step, std::ceil(max / step) * step);
    auto y = [&](double v) { return y0 + panel - v / ymax * panel; };
    s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 - 6) + "\" font-weight=\"bold\">" +
         pn.name + "</text>\n";
    for (double v = 0; v <= ymax + step / 2; v += step) {
      s += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(W - right) + "\" y1=\"" + num(y(v)) +
           "\" y2=\"" + num(y(v)) + "\" stroke=\"#ddd\"/>\n";
      s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" + si(v) +
           "</text>\n";
    }
    s += "<polyline fill=\"none\" stroke=\"" + std::string(k == 0 ? "#1f5fbf" : "#2a8f3a") +
         "\" stroke-width=\"1.5\" points=\"";
    for (const IntervalPoint& p : points) s += num(x(p.time)) + "," + num(y(p.*(pn.value))) + " ";
    s += "\"/>\n";
    // Alerts: a red mark above the band, a blue one below it.
    for (const IntervalPoint& p : points) {
      char a = p.*(pn.alert);
      if (a == 0) continue;
      double px = x(p.time), py = y(p.*(pn.value));
      s += "<circle cx=\"" + num(px) + "\" cy=\"" + num(py) + "\" r=\"5\" fill=\"" +
           (a == 'H' ? "#d62728" : "#1f77d4") + "\"><title>" + (a == 'H' ? "above" : "below") +
           " the baseline band at " + local_time(p.time, "%Y-%m-%d %H:%M") + "</title></circle>\n";
    }
    s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0) + "\" width=\"" +
         std::to_string(plot_w) + "\" height=\"" + std::to_string(panel) + "\" fill=\"none\" stroke=\"#333\"/>\n";
  }
  // Rule changes across both panels.
  int bottom = top + 2 * panel + gap;
  for (const IntervalPoint& p : points) {
    if (p.rule_to == 0) continue;
    std::string px = num(x(p.time));
    s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(top) + "\" y2=\"" +
         std::to_string(bottom) + "\" stroke=\"#e08000\" stroke-dasharray=\"4 3\"/>\n";
    s += "<text x=\"" + px + "\" y=\"" + std::to_string(top + 12) + "\" fill=\"#e08000\" dx=\"3\">rules " +
         std::to_string(p.rule_from) + "&#8594;" + std::to_string(p.rule_to) + "</text>\n";
  }
  // Time axis in local time.
  double tstep = nice_step(span, 6);
  const double kSteps[] = {60, 300, 600, 1800, 3600, 7200, 21600, 43200, 86400, 604800};
  for (double c : kSteps)
    if (c >= tstep || c == 604800) {
      tstep = c;
      break;
    }
  bool days = span > 2 * 86400;
  for (double t = std::ceil(t0 / tstep) * tstep; t <= t1; t += tstep) {
    std::string px = num(x(static_cast<uint32_t>(t)));
    s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(bottom) + "\" y2=\"" +
         std::to_string(bottom + 5) + "\" stroke=\"#333\"/>\n";
    s += "<text x=\"" + px + "\" y=\"" + std::to_string(bottom + 18) + "\" text-anchor=\"middle\">" +
         local_time(static_cast<uint32_t>(t), days ? "%m-%d" : "%H:%M") + "</text>\n";
  }
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(H - 12) + "\">" +
       local_time(t0, "%Y-%m-%d %H:%M") + " to " + local_time(t1, "%Y-%m-%d %H:%M %Z") +
       " (local time); red: above the baseline band, blue: below</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace query
