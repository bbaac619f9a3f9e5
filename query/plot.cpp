#include "query/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

namespace {

std::string fold_text(double f) {
  char b[32];
  snprintf(b, sizeof b, "%.2f", f);
  return b;
}

}  // namespace

std::string baseline_svg(const BaselineWeek& week, const BaselineFolds* folds, const std::string& title) {
  const int W = 1000, H = 700, left = 80, right = 20, top = 84, panel = 230, gap = 62;
  const int plot_w = W - left - right;
  const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(W) + "\" height=\"" +
       std::to_string(H) + "\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"24\" font-size=\"16\">" + escape(title) + "</text>\n";
  int built = 0;
  for (const BaselineHour& h : week.hours) built += h.builds != 0;
  if (built == 0) {
    s += "<text x=\"" + std::to_string(W / 2) + "\" y=\"" + std::to_string(H / 2) +
         "\" text-anchor=\"middle\">no hour of the week has a baseline yet</text>\n</svg>\n";
    return s;
  }
  auto x = [&](double how) { return left + how / 168 * plot_w; };

  // Legend.
  struct Key {
    const char* name;
    std::string mark;
  } keys[] = {
      {"mean", "<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>"},
      {"alert band", "<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#1f5fbf\" fill-opacity=\"0.18\"/>"},
      {"max", "<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#d62728\" stroke-dasharray=\"5 3\"/>"},
      {"min", "<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#2a8f3a\" stroke-dasharray=\"2 2\"/>"},
      {"no baseline", "<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#eeeeee\" stroke=\"#ccc\"/>"}};
  int lx = left;
  for (const Key& k : keys) {
    s += "<g transform=\"translate(" + std::to_string(lx) + ",44)\">" + k.mark + "<text x=\"28\" y=\"4\">" +
         k.name + "</text></g>\n";
    lx += 48 + 7 * static_cast<int>(strlen(k.name));
  }

  struct Panel {
    const char* name;
    double BaselineHour::*mean, BaselineHour::*devia, BaselineHour::*max, BaselineHour::*min;
    bool have_upper, have_lower;
    double upper, lower;  // folds of the deviation
  };
  Panel panels[2] = {
      {"transactions per minute", &BaselineHour::trans_mean, &BaselineHour::trans_devia,
       &BaselineHour::trans_max, &BaselineHour::trans_min, false, false, 0, 0},
      {"bytes per minute", &BaselineHour::bytes_mean, &BaselineHour::bytes_devia, &BaselineHour::bytes_max,
       &BaselineHour::bytes_min, false, false, 0, 0}};
  std::string band_note = "alert band not drawn: no baseline configuration given (--conf)";
  if (folds != nullptr) {
    panels[0].have_upper = folds->have_entry_upper, panels[0].upper = folds->entry_upper;
    panels[0].have_lower = folds->have_entry_lower, panels[0].lower = folds->entry_lower;
    // An absolute byte limit counts per baseline step; its per-minute height
    // depends on the collector's dump interval, which the files do not hold.
    panels[1].have_upper = folds->have_bytes_upper && !folds->use_bytes_upper_abs;
    panels[1].upper = folds->bytes_upper;
    panels[1].have_lower = folds->have_bytes_lower && !folds->use_bytes_lower_abs;
    panels[1].lower = folds->bytes_lower;
    band_note = "band: transactions";
    band_note += folds->have_entry_upper ? " mean + " + fold_text(folds->entry_upper) + " dev" : " (no upper fold)";
    band_note += folds->have_entry_lower ? ", mean - " + fold_text(folds->entry_lower) + " dev" : ", (no lower fold)";
    band_note += "; bytes";
    if (folds->use_bytes_upper_abs)
      band_note += " upper limit " + si(folds->bytes_upper_abs) + " per step (not drawn)";
    else
      band_note += folds->have_bytes_upper ? " mean + " + fold_text(folds->bytes_upper) + " dev" : " (no upper fold)";
    if (folds->use_bytes_lower_abs)
      band_note += ", lower limit " + si(folds->bytes_lower_abs) + " per step (not drawn)";
    else
      band_note += folds->have_bytes_lower ? ", mean - " + fold_text(folds->bytes_lower) + " dev"
                                           : ", (no lower fold)";
  }

  for (int k = 0; k < 2; ++k) {
    const Panel& pn = panels[k];
    int y0 = top + k * (panel + gap);
    auto upper = [&](const BaselineHour& h) {
      return pn.have_upper ? h.*(pn.mean) + pn.upper * h.*(pn.devia) : h.*(pn.mean);
    };
    auto lower = [&](const BaselineHour& h) {
      return std::max(0.0, pn.have_lower ? h.*(pn.mean) - pn.lower * h.*(pn.devia) : h.*(pn.mean));
    };
    double max = 0;
    for (const BaselineHour& h : week.hours) {
      if (h.builds == 0) continue;
      max = std::max({max, h.*(pn.max), h.*(pn.mean), upper(h)});
    }
    double step = nice_step(max, 5), ymax = std::max(step, std::ceil(max / step) * step);
    // Values below zero (a lower band under 0, a damaged file) sit on the axis.
    auto y = [&](double v) { return y0 + panel - std::clamp(v, 0.0, ymax) / ymax * panel; };
    s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 - 6) + "\" font-weight=\"bold\">" +
         pn.name + "</text>\n";
    // Hours without a baseline.
    for (int h = 0; h < 168; ++h) {
      if (week.hours[h].builds != 0) continue;
      int e = h;
      while (e < 168 && week.hours[e].builds == 0) ++e;
      s += "<rect x=\"" + num(x(h)) + "\" y=\"" + std::to_string(y0) + "\" width=\"" + num(x(e) - x(h)) +
           "\" height=\"" + std::to_string(panel) + "\" fill=\"#eeeeee\"/>\n";
      h = e;
    }
    for (double v = 0; v <= ymax + step / 2; v += step) {
      s += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(W - right) + "\" y1=\"" + num(y(v)) +
           "\" y2=\"" + num(y(v)) + "\" stroke=\"#ddd\"/>\n";
      s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" + si(v) +
           "</text>\n";
    }
    for (int d = 1; d < 7; ++d) {
      std::string px = num(x(d * 24));
      s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(y0) + "\" y2=\"" +
           std::to_string(y0 + panel) + "\" stroke=\"#bbb\"/>\n";
    }
    // Each run of built hours: the band, then max, min and mean as steps,
    // one step per hour.
    for (int h = 0; h < 168; ++h) {
      if (week.hours[h].builds == 0) continue;
      int e = h;
      while (e < 168 && week.hours[e].builds != 0) ++e;
      auto steps = [&](auto value, bool reverse) {
        std::string pts;
        for (int i = reverse ? e - 1 : h; reverse ? i >= h : i < e; i += reverse ? -1 : 1) {
          std::string py = num(y(value(week.hours[i])));
          double a = reverse ? i + 1 : i, b = reverse ? i : i + 1;
          pts += num(x(a)) + "," + py + " " + num(x(b)) + "," + py + " ";
        }
        return pts;
      };
      if (pn.have_upper || pn.have_lower)
        s += "<polygon fill=\"#1f5fbf\" fill-opacity=\"0.18\" stroke=\"none\" points=\"" + steps(upper, false) +
             steps(lower, true) + "\"/>\n";
      s += "<polyline fill=\"none\" stroke=\"#d62728\" stroke-dasharray=\"5 3\" points=\"" +
           steps([&](const BaselineHour& v) { return v.*(pn.max); }, false) + "\"/>\n";
      s += "<polyline fill=\"none\" stroke=\"#2a8f3a\" stroke-dasharray=\"2 2\" points=\"" +
           steps([&](const BaselineHour& v) { return v.*(pn.min); }, false) + "\"/>\n";
      s += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\" points=\"" +
           steps([&](const BaselineHour& v) { return v.*(pn.mean); }, false) + "\"/>\n";
      h = e;
    }
    s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0) + "\" width=\"" +
         std::to_string(plot_w) + "\" height=\"" + std::to_string(panel) + "\" fill=\"none\" stroke=\"#333\"/>\n";
    // Hour-of-week axis under each panel: hours every six, day names between.
    int base = y0 + panel;
    for (int h = 0; h <= 168; h += 6) {
      std::string px = num(x(h));
      bool day = h % 24 == 0;
      s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(base) + "\" y2=\"" +
           std::to_string(base + (day ? 8 : 4)) + "\" stroke=\"#333\"/>\n";
      if (h < 168 && !day) {
        s += "<text x=\"" + px + "\" y=\"" + std::to_string(base + 15) +
             "\" text-anchor=\"middle\" font-size=\"9\" fill=\"#555\">" + (h % 24 < 10 ? "0" : "") +
             std::to_string(h % 24) + "h</text>\n";
      }
    }
    for (int d = 0; d < 7; ++d) {
      s += "<text x=\"" + num(x(d * 24 + 12)) + "\" y=\"" + std::to_string(base + 29) +
           "\" text-anchor=\"middle\" font-weight=\"bold\">" + kDays[d] + "</text>\n";
    }
  }
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(H - 28) +
       "\">hour of the week in the collector's local time; values per minute; " + std::to_string(built) +
       " of 168 hours have a baseline</text>\n";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(H - 10) + "\">" + escape(band_note) +
       "</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace query
