#include "query/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "query/table_text.h"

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


}  // namespace

ProtoGroup proto_group(uint32_t proto) {
  return proto == 6 ? pg_tcp : proto == 17 ? pg_udp : proto == 1 ? pg_icmp : pg_other;
}

namespace {

struct tm split_time(uint32_t t, bool utc) {
  time_t tt = t;
  struct tm tm;
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  return tm;
}

std::string time_fmt(uint32_t t, const char* fmt, bool utc) {
  struct tm tm = split_time(t, utc);
  char b[64];
  strftime(b, sizeof b, fmt, &tm);
  return b;
}

// One stretch of the picture: several whole intervals in long windows.
struct Bucket {
  uint32_t start = 0, end = 0;  // first interval's start, last interval's end
  double seconds = 0;           // recorded time (the intervals' lengths)
  Counters all, by_proto[kProtoGroups];
  char entry_alert = 0, traffic_alert = 0;
};

void add_counters(Counters* c, double bytes, double packets, double flows, double transactions) {
  c->bytes += bytes, c->packets += packets, c->flows += flows, c->transactions += transactions;
}

}  // namespace

std::vector<TimeTick> time_ticks(uint32_t t0, uint32_t t1, int max_ticks, bool utc) {
  static const uint32_t kSteps[] = {1,    2,    5,    10,    15,    30,    60,    120,   300,    600,
                                    900,  1800, 3600, 7200,  10800, 21600, 43200, 86400, 172800, 604800};
  double span = t1 > t0 ? t1 - t0 : 1;
  uint32_t step = 604800;
  for (uint32_t c : kSteps)
    if (span / c <= max_ticks) {
      step = c;
      break;
    }
  // Align to the step in the shown zone: ticks fall on whole local minutes,
  // hours and days.
  struct tm tm0 = split_time(t0, utc);
  long off = utc ? 0 : tm0.tm_gmtoff;
  int64_t first = ((static_cast<int64_t>(t0) + off + step - 1) / step) * step - off;
  if (step == 604800) {  // weeks start on Monday
    int64_t day = ((static_cast<int64_t>(t0) + off + 86399) / 86400) * 86400 - off;
    while (split_time(static_cast<uint32_t>(day), utc).tm_wday != 1) day += 86400;
    first = day;
  }
  const char* fmt = step < 60 ? "%H:%M:%S" : step < 86400 ? "%H:%M" : "%m-%d";
  std::vector<TimeTick> out;
  int last_yday = -1;
  for (int64_t t = first; t <= t1; t += step) {
    uint32_t u = static_cast<uint32_t>(t);
    struct tm tm = split_time(u, utc);
    TimeTick tick{u, time_fmt(u, fmt, utc), ""};
    if (step < 86400 && tm.tm_yday != last_yday) tick.date = time_fmt(u, "%a %Y-%m-%d", utc);
    if (step >= 86400 && out.empty()) tick.date = time_fmt(u, "%Y", utc);
    last_yday = tm.tm_yday;
    out.push_back(std::move(tick));
  }
  return out;
}

std::string traffic_svg(const std::vector<IntervalPoint>& points, const TrafficOptions& o) {
  const int W = 1000, left = 80, right = 20, top = 84, panel = 130, gap = 34;
  const int plot_w = W - left - right;
  const int kPanels = 4;
  const int H = top + kPanels * panel + (kPanels - 1) * gap + 76;
  std::string s;
  if (o.standalone) s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(W) + "\" height=\"" +
       std::to_string(H) + "\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"24\" font-size=\"16\">" + escape(o.title) + "</text>\n";
  if (points.empty()) {
    s += "<text x=\"" + std::to_string(W / 2) + "\" y=\"" + std::to_string(H / 2) +
         "\" text-anchor=\"middle\">no intervals in the input</text>\n</svg>\n";
    return s;
  }

  // The usual interval: the median of the gaps between interval starts.
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < points.size(); ++i)
    if (points[i].time > points[i - 1].time) gaps.push_back(points[i].time - points[i - 1].time);
  uint32_t usual = 60;
  if (!gaps.empty()) {
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    usual = gaps[gaps.size() / 2];
  } else if (points.front().end > points.front().time) {
    usual = points.front().end - points.front().time;
  }
  auto length = [&](const IntervalPoint& p) -> uint32_t {
    return p.end > p.time ? p.end - p.time : usual;
  };
  uint32_t t0 = points.front().time, t1 = t0;
  for (const IntervalPoint& p : points) t0 = std::min(t0, p.time), t1 = std::max(t1, p.time + length(p));
  double span = t1 > t0 ? t1 - t0 : 1;
  auto x = [&](double t) { return left + (t - t0) / span * plot_w; };

  // Buckets of whole intervals, at most one per two pixels.
  double per_px = span / (plot_w / 2.0);
  uint32_t bucket_s = per_px <= usual ? 0 : static_cast<uint32_t>(std::ceil(per_px / usual)) * usual;
  std::vector<Bucket> buckets;
  for (const IntervalPoint& p : points) {
    uint32_t len = length(p);
    bool same = !buckets.empty() && bucket_s != 0 && (p.time - t0) / bucket_s == (buckets.back().start - t0) / bucket_s &&
                p.time <= buckets.back().end + usual / 2;
    if (!same) {
      buckets.emplace_back();
      buckets.back().start = p.time;
    }
    Bucket& b = buckets.back();
    b.end = std::max(b.end, p.time + len);
    b.seconds += len;
    add_counters(&b.all, p.bytes, p.packets, p.flows, p.transactions);
    for (int g = 0; g < kProtoGroups; ++g)
      add_counters(&b.by_proto[g], p.by_proto[g].bytes, p.by_proto[g].packets, p.by_proto[g].flows,
                   p.by_proto[g].transactions);
    if (p.entry_alert) b.entry_alert = p.entry_alert;
    if (p.traffic_alert) b.traffic_alert = p.traffic_alert;
  }

  struct Panel {
    const char* name;
    const char* unit;
    double Counters::*value;
    double scale;  // per second times this
    bool split;
  } panels[kPanels] = {{"bits per second", "bit/s", &Counters::bytes, 8, true},
                       {"packets per second", "pkt/s", &Counters::packets, 1, true},
                       {"flows per second", "flows/s", &Counters::flows, 1, true},
                       {"transactions per minute", "/min", &Counters::transactions, 60, false}};
  static const char* const kGroupNames[kProtoGroups] = {"TCP", "UDP", "ICMP", "other"};
  static const char* const kGroupColours[kProtoGroups] = {"#1f5fbf", "#2a8f3a", "#e08000", "#7f7f7f"};
  auto rate = [](const Counters& c, const Panel& pn, double seconds) {
    return seconds > 0 ? c.*(pn.value) * pn.scale / seconds : 0;
  };

  // Legend.
  std::string legend;
  int lx = left;
  auto key = [&](const std::string& mark, const std::string& name) {
    legend += "<g transform=\"translate(" + std::to_string(lx) + ",50)\">" + mark + "<text x=\"28\" y=\"4\">" +
              escape(name) + "</text></g>\n";
    lx += 44 + 7 * static_cast<int>(name.size());
  };
  if (o.split_proto) {
    for (int g = 0; g < kProtoGroups; ++g)
      key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"" + std::string(kGroupColours[g]) +
              "\" stroke-width=\"2\"/>",
          kGroupNames[g]);
  } else {
    key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>", "traffic");
  }
  if (o.baseline != nullptr) {
    key("<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#1f5fbf\" fill-opacity=\"0.15\"/>",
        o.folds != nullptr ? "baseline alert band" : "baseline min to max");
    key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>", "baseline mean");
  }
  key("<circle cx=\"11\" cy=\"0\" r=\"5\" fill=\"#d62728\"/>", "above the band");
  key("<circle cx=\"11\" cy=\"0\" r=\"5\" fill=\"#1f77d4\"/>", "below");
  key("<line x1=\"11\" x2=\"11\" y1=\"-7\" y2=\"7\" stroke=\"#e08000\" stroke-dasharray=\"3 2\"/>", "rule switch");
  s += legend;

  // The baseline per hour of the week, in the panel's unit.
  auto hour_of_week = [&](uint32_t t) {
    struct tm tm = split_time(t, o.utc);
    return tm.tm_wday * 24 + tm.tm_hour;
  };
  for (int k = 0; k < kPanels; ++k) {
    const Panel& pn = panels[k];
    int y0 = top + k * (panel + gap);
    bool bytes_panel = k == 0, trans_panel = k == 3;
    bool band = o.baseline != nullptr && (bytes_panel || trans_panel);
    // Band edges in the panel's unit: the file holds values per minute.
    double per_minute = bytes_panel ? 8.0 / 60 : 1;
    auto band_of = [&](const BaselineHour& h, double* lo, double* hi, double* mean) {
      double m = bytes_panel ? h.bytes_mean : h.trans_mean, d = bytes_panel ? h.bytes_devia : h.trans_devia;
      double mx = bytes_panel ? h.bytes_max : h.trans_max, mn = bytes_panel ? h.bytes_min : h.trans_min;
      *mean = m * per_minute;
      if (o.folds == nullptr) {
        *lo = mn * per_minute, *hi = mx * per_minute;
        return;
      }
      const BaselineFolds& f = *o.folds;
      bool up = bytes_panel ? f.have_bytes_upper && !f.use_bytes_upper_abs : f.have_entry_upper;
      bool down = bytes_panel ? f.have_bytes_lower && !f.use_bytes_lower_abs : f.have_entry_lower;
      double fu = bytes_panel ? f.bytes_upper : f.entry_upper, fl = bytes_panel ? f.bytes_lower : f.entry_lower;
      *hi = (up ? m + fu * d : m) * per_minute;
      *lo = std::max(0.0, (down ? m - fl * d : m) * per_minute);
    };
    struct HourBand {
      uint32_t from, to;
      double lo, hi, mean;
    };
    std::vector<HourBand> hours;
    if (band) {
      for (uint32_t h = t0 - t0 % 3600; h < t1; h += 3600) {
        // Whole hours of the zone shown (zones with half-hour offsets shift this).
        const BaselineHour& bh = o.baseline->hours[hour_of_week(h + 1)];
        if (bh.builds == 0) continue;
        HourBand hb{std::max(h, t0), std::min(h + 3600, t1), 0, 0, 0};
        band_of(bh, &hb.lo, &hb.hi, &hb.mean);
        hours.push_back(hb);
      }
    }
    double max = 0, data_max = 0;
    for (const Bucket& b : buckets) {
      if (o.split_proto && pn.split)
        for (const Counters& c : b.by_proto) data_max = std::max(data_max, rate(c, pn, b.seconds));
      else data_max = std::max(data_max, rate(b.all, pn, b.seconds));
    }
    max = data_max;
    for (const HourBand& hb : hours) max = std::max(max, std::min(hb.hi, std::max(data_max, 1.0) * 3));
    double step = nice_step(max, 4), ymax = std::max(step, std::ceil(max / step) * step);
    auto y = [&](double v) { return y0 + panel - std::clamp(v, 0.0, ymax) / ymax * panel; };
    s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0 - 6) + "\" font-weight=\"bold\">" +
         pn.name + "</text>\n";
    for (const HourBand& hb : hours) {
      s += "<rect x=\"" + num(x(hb.from)) + "\" y=\"" + num(y(hb.hi)) + "\" width=\"" + num(x(hb.to) - x(hb.from)) +
           "\" height=\"" + num(y(hb.lo) - y(hb.hi)) + "\" fill=\"#1f5fbf\" fill-opacity=\"0.15\"/>\n";
      s += "<line x1=\"" + num(x(hb.from)) + "\" x2=\"" + num(x(hb.to)) + "\" y1=\"" + num(y(hb.mean)) + "\" y2=\"" +
           num(y(hb.mean)) + "\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>\n";
    }
    for (double v = 0; v <= ymax + step / 2; v += step) {
      s += "<line x1=\"" + std::to_string(left) + "\" x2=\"" + std::to_string(W - right) + "\" y1=\"" + num(y(v)) +
           "\" y2=\"" + num(y(v)) + "\" stroke=\"#ddd\"/>\n";
      s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" + si(v) +
           "</text>\n";
    }
    // The series: a vertex in the middle of each bucket, the path broken
    // where time passed without an interval.
    auto series = [&](auto counters, const char* colour) {
      std::string d;
      const Bucket* prev = nullptr;
      for (const Bucket& b : buckets) {
        bool jump = prev == nullptr || b.start > prev->end + usual / 2;
        double mid = (static_cast<double>(b.start) + b.end) / 2;
        d += (jump ? "M" : "L") + num(x(mid)) + "," + num(y(rate(counters(b), pn, b.seconds))) + " ";
        // A lone bucket between gaps still shows, as a short level line.
        prev = &b;
      }
      s += "<path fill=\"none\" stroke=\"" + std::string(colour) +
           "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" d=\"" + d + "\"/>\n";
    };
    if (o.split_proto && pn.split) {
      for (int g = 0; g < kProtoGroups; ++g)
        series([g](const Bucket& b) -> const Counters& { return b.by_proto[g]; }, kGroupColours[g]);
    } else {
      series([](const Bucket& b) -> const Counters& { return b.all; }, "#1f5fbf");
    }
    // Dots for buckets with no neighbour, which a path alone would not show.
    for (size_t i = 0; i < buckets.size(); ++i) {
      const Bucket& b = buckets[i];
      bool before = i > 0 && b.start <= buckets[i - 1].end + usual / 2;
      bool after = i + 1 < buckets.size() && buckets[i + 1].start <= b.end + usual / 2;
      if (before || after) continue;
      s += "<circle cx=\"" + num(x((static_cast<double>(b.start) + b.end) / 2)) + "\" cy=\"" +
           num(y(rate(b.all, pn, b.seconds))) + "\" r=\"2\" fill=\"#1f5fbf\"/>\n";
    }
    // Alerts: bytes on the bits panel, transactions on the transactions panel.
    if (bytes_panel || trans_panel) {
      for (const Bucket& b : buckets) {
        char a = bytes_panel ? b.traffic_alert : b.entry_alert;
        if (a == 0) continue;
        s += "<circle cx=\"" + num(x((static_cast<double>(b.start) + b.end) / 2)) + "\" cy=\"" +
             num(y(rate(b.all, pn, b.seconds))) + "\" r=\"5\" fill=\"" + (a == 'H' ? "#d62728" : "#1f77d4") +
             "\"><title>" + (bytes_panel ? "bytes " : "transactions ") + (a == 'H' ? "above" : "below") +
             " the baseline band at " + time_fmt(b.start, "%Y-%m-%d %H:%M", o.utc) + "</title></circle>\n";
      }
    }
    s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y0) + "\" width=\"" +
         std::to_string(plot_w) + "\" height=\"" + std::to_string(panel) + "\" fill=\"none\" stroke=\"#333\"/>\n";
  }
  // Rule switches across all panels.
  int bottom = top + kPanels * panel + (kPanels - 1) * gap;
  for (const IntervalPoint& p : points) {
    if (p.rule_to == 0) continue;
    std::string px = num(x(p.time));
    s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(top) + "\" y2=\"" +
         std::to_string(bottom) + "\" stroke=\"#e08000\" stroke-dasharray=\"4 3\"><title>rules " +
         std::to_string(p.rule_from) + " to " + std::to_string(p.rule_to) + " at " +
         time_fmt(p.time, "%Y-%m-%d %H:%M:%S", o.utc) + "</title></line>\n";
    s += "<text x=\"" + px + "\" y=\"" + std::to_string(top + 12) + "\" fill=\"#e08000\" dx=\"3\">rules " +
         std::to_string(p.rule_from) + "&#8594;" + std::to_string(p.rule_to) + "</text>\n";
  }
  // Tooltips: one transparent column per bucket over all panels.
  for (const Bucket& b : buckets) {
    double xa = x(b.start), xb = std::max(x(b.end), xa + 1);
    std::string t = time_fmt(b.start, "%Y-%m-%d %H:%M:%S", o.utc) + " to " + time_fmt(b.end, "%H:%M:%S", o.utc);
    t += ": " + readable_rate(rate(b.all, panels[0], b.seconds), "bit/s") + ", " +
         readable_rate(rate(b.all, panels[1], b.seconds), "pkt/s") + ", " +
         readable_rate(rate(b.all, panels[2], b.seconds), "flows/s") + ", " +
         readable_count(b.all.transactions) + " transactions";
    if (o.split_proto)
      for (int g = 0; g < kProtoGroups; ++g)
        if (b.by_proto[g].bytes > 0)
          t += "; " + std::string(kGroupNames[g]) + " " + readable_rate(rate(b.by_proto[g], panels[0], b.seconds), "bit/s");
    s += "<rect x=\"" + num(xa) + "\" y=\"" + std::to_string(top) + "\" width=\"" + num(xb - xa) + "\" height=\"" +
         std::to_string(bottom - top) + "\" fill=\"#000\" fill-opacity=\"0\"><title>" + escape(t) +
         "</title></rect>\n";
  }
  // Time axis.
  for (const TimeTick& tick : time_ticks(t0, t1, 8, o.utc)) {
    std::string px = num(x(tick.time));
    s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(bottom) + "\" y2=\"" +
         std::to_string(bottom + 5) + "\" stroke=\"#333\"/>\n";
    s += "<text x=\"" + px + "\" y=\"" + std::to_string(bottom + 18) + "\" text-anchor=\"middle\">" + tick.label +
         "</text>\n";
    if (!tick.date.empty())
      s += "<text x=\"" + px + "\" y=\"" + std::to_string(bottom + 32) + "\" text-anchor=\"middle\" fill=\"#555\">" +
           tick.date + "</text>\n";
  }
  std::string note = time_fmt(t0, "%Y-%m-%d %H:%M", o.utc) + " to " + time_fmt(t1, "%Y-%m-%d %H:%M %Z", o.utc) +
                     (o.utc ? "" : " (local time)") + "; interval " + std::to_string(usual) + " s";
  if (bucket_s != 0) note += ", drawn in steps of " + std::to_string(bucket_s) + " s";
  note += "; no line where no dump was recorded";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(H - 12) + "\">" + escape(note) + "</text>\n";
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
