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

namespace {

// Both pictures are this wide, with these margins left and right of the plot.
constexpr int kWidth = 1000, kLeft = 80, kRight = 20, kPlotW = kWidth - kLeft - kRight;

// The opening of a picture: the canvas, a white ground and the title.
std::string svg_head(int height, bool xml_declaration, const std::string& title) {
  std::string s;
  if (xml_declaration) s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
       std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"24\" font-size=\"16\">" + escape(title) + "</text>\n";
  return s;
}

// The close of a picture with nothing to draw: a word in the middle.
std::string svg_nothing(int height, const char* what) {
  return "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"" + std::to_string(height / 2) +
         "\" text-anchor=\"middle\">" + what + "</text>\n</svg>\n";
}

// Legend entries side by side in one row.
struct Legend {
  int x, y, pad;  // where the next entry goes; room beside each name
  std::string text;
  void key(const std::string& mark, const std::string& name) {
    text += "<g transform=\"translate(" + std::to_string(x) + "," + std::to_string(y) + ")\">" + mark +
            "<text x=\"28\" y=\"4\">" + escape(name) + "</text></g>\n";
    x += pad + 7 * static_cast<int>(name.size());
  }
};

// A panel's vertical axis: 0 at the bottom edge, ymax at the top; values
// outside (a lower band under 0, a damaged file) sit on the edge.
struct YScale {
  int y0, height;
  double step, ymax;
  YScale(int top, int panel_height, double max, int ticks)
      : y0(top), height(panel_height), step(nice_step(max, ticks)),
        ymax(std::max(step, std::ceil(max / step) * step)) {}
  double operator()(double v) const { return y0 + height - std::clamp(v, 0.0, ymax) / ymax * height; }
};

// The panel's name above it.
void panel_title(std::string* s, const char* name, const YScale& y) {
  *s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y.y0 - 6) + "\" font-weight=\"bold\">" +
        name + "</text>\n";
}

// Grid lines across the panel at each step, labelled left of it.
void value_grid(std::string* s, const YScale& y) {
  for (double v = 0; v <= y.ymax + y.step / 2; v += y.step) {
    *s += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kWidth - kRight) + "\" y1=\"" +
          num(y(v)) + "\" y2=\"" + num(y(v)) + "\" stroke=\"#ddd\"/>\n";
    *s += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" + si(v) +
          "</text>\n";
  }
}

void panel_frame(std::string* s, const YScale& y) {
  *s += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y.y0) + "\" width=\"" +
        std::to_string(kPlotW) + "\" height=\"" + std::to_string(y.height) + "\" fill=\"none\" stroke=\"#333\"/>\n";
}

// ---- The traffic picture ----

constexpr int kTrafficTop = 84, kTrafficPanel = 130, kTrafficGap = 34, kTrafficPanelCount = 4;
constexpr int kTrafficBottom = kTrafficTop + kTrafficPanelCount * kTrafficPanel + (kTrafficPanelCount - 1) * kTrafficGap;
constexpr int kTrafficHeight = kTrafficBottom + 76;

struct TrafficPanel {
  const char* name;
  const char* unit;
  double Counters::*value;
  double scale;  // per second times this
  bool split;
};
constexpr TrafficPanel kTrafficPanels[kTrafficPanelCount] = {
    {"bits per second", "bit/s", &Counters::bytes, 8, true},
    {"packets per second", "pkt/s", &Counters::packets, 1, true},
    {"flows per second", "flows/s", &Counters::flows, 1, true},
    {"transactions per minute", "/min", &Counters::transactions, 60, false}};
constexpr const char* kGroupNames[kProtoGroups] = {"TCP", "UDP", "ICMP", "other"};
constexpr const char* kGroupColours[kProtoGroups] = {"#1f5fbf", "#2a8f3a", "#e08000", "#7f7f7f"};

double rate(const Counters& c, const TrafficPanel& pn, double seconds) {
  return seconds > 0 ? c.*(pn.value) * pn.scale / seconds : 0;
}

// The time the picture spans and how its intervals group into buckets.
struct TrafficFrame {
  uint32_t usual = 60;  // the usual interval
  uint32_t t0 = 0, t1 = 0;
  double span = 1;
  uint32_t bucket_s = 0;  // 0: a bucket per interval

  explicit TrafficFrame(const std::vector<IntervalPoint>& points) {
    // The usual interval: the median of the gaps between interval starts.
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < points.size(); ++i)
      if (points[i].time > points[i - 1].time) gaps.push_back(points[i].time - points[i - 1].time);
    if (!gaps.empty()) {
      std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
      usual = gaps[gaps.size() / 2];
    } else if (points.front().end > points.front().time) {
      usual = points.front().end - points.front().time;
    }
    t0 = t1 = points.front().time;
    for (const IntervalPoint& p : points) t0 = std::min(t0, p.time), t1 = std::max(t1, p.time + length(p));
    span = t1 > t0 ? t1 - t0 : 1;
    // Buckets of whole intervals, at most one per two pixels.
    double per_px = span / (kPlotW / 2.0);
    bucket_s = per_px <= usual ? 0 : static_cast<uint32_t>(std::ceil(per_px / usual)) * usual;
  }
  uint32_t length(const IntervalPoint& p) const { return p.end > p.time ? p.end - p.time : usual; }
  double x(double t) const { return kLeft + (t - t0) / span * kPlotW; }
  double mid_x(const Bucket& b) const { return x((static_cast<double>(b.start) + b.end) / 2); }
  // No time without an interval between a bucket ending at end and the next.
  bool joined(uint32_t end, uint32_t next_start) const { return next_start <= end + usual / 2; }
};

std::vector<Bucket> bucket_intervals(const std::vector<IntervalPoint>& points, const TrafficFrame& f) {
  std::vector<Bucket> buckets;
  for (const IntervalPoint& p : points) {
    uint32_t len = f.length(p);
    bool same = !buckets.empty() && f.bucket_s != 0 &&
                (p.time - f.t0) / f.bucket_s == (buckets.back().start - f.t0) / f.bucket_s &&
                p.time <= buckets.back().end + f.usual / 2;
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
  return buckets;
}

std::string traffic_legend(const TrafficOptions& o) {
  Legend legend{kLeft, 50, 44, ""};
  if (o.split_proto) {
    for (int g = 0; g < kProtoGroups; ++g)
      legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"" + std::string(kGroupColours[g]) +
                     "\" stroke-width=\"2\"/>",
                 kGroupNames[g]);
  } else {
    legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>", "traffic");
  }
  if (o.baseline != nullptr) {
    legend.key("<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#1f5fbf\" fill-opacity=\"0.15\"/>",
               o.folds != nullptr ? "baseline alert band" : "baseline min to max");
    legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>",
               "baseline mean");
  }
  legend.key("<circle cx=\"11\" cy=\"0\" r=\"5\" fill=\"#d62728\"/>", "above the band");
  legend.key("<circle cx=\"11\" cy=\"0\" r=\"5\" fill=\"#1f77d4\"/>", "below");
  legend.key("<line x1=\"11\" x2=\"11\" y1=\"-7\" y2=\"7\" stroke=\"#e08000\" stroke-dasharray=\"3 2\"/>",
             "rule switch");
  return legend.text;
}

// The baseline of one hour in a panel's unit.
struct HourBand {
  uint32_t from, to;
  double lo, hi, mean;
};

// The band of an hour on the bits panel or the transactions panel: with
// folds the alert band, else the baseline's smallest to largest value. The
// file holds values per minute.
void band_edges(const BaselineHour& h, const BaselineFolds* folds, bool bytes_panel, HourBand* hb) {
  double per_minute = bytes_panel ? 8.0 / 60 : 1;
  double m = bytes_panel ? h.bytes_mean : h.trans_mean, d = bytes_panel ? h.bytes_devia : h.trans_devia;
  double mx = bytes_panel ? h.bytes_max : h.trans_max, mn = bytes_panel ? h.bytes_min : h.trans_min;
  hb->mean = m * per_minute;
  if (folds == nullptr) {
    hb->lo = mn * per_minute, hb->hi = mx * per_minute;
    return;
  }
  const BaselineFolds& f = *folds;
  bool up = bytes_panel ? f.have_bytes_upper && !f.use_bytes_upper_abs : f.have_entry_upper;
  bool down = bytes_panel ? f.have_bytes_lower && !f.use_bytes_lower_abs : f.have_entry_lower;
  double fu = bytes_panel ? f.bytes_upper : f.entry_upper, fl = bytes_panel ? f.bytes_lower : f.entry_lower;
  hb->hi = (up ? m + fu * d : m) * per_minute;
  hb->lo = std::max(0.0, (down ? m - fl * d : m) * per_minute);
}

// The baseline behind each hour shown that has one.
std::vector<HourBand> hour_bands(const TrafficOptions& o, bool bytes_panel, const TrafficFrame& f) {
  std::vector<HourBand> hours;
  for (uint32_t h = f.t0 - f.t0 % 3600; h < f.t1; h += 3600) {
    // Whole hours of the zone shown (zones with half-hour offsets shift this).
    struct tm tm = split_time(h + 1, o.utc);
    const BaselineHour& bh = o.baseline->hours[tm.tm_wday * 24 + tm.tm_hour];
    if (bh.builds == 0) continue;
    HourBand hb{std::max(h, f.t0), std::min(h + 3600, f.t1), 0, 0, 0};
    band_edges(bh, o.folds, bytes_panel, &hb);
    hours.push_back(hb);
  }
  return hours;
}

// The highest value a panel shows: its data, and the bands up to three
// times the data (so one wild hour of the baseline does not flatten it).
double panel_max(const std::vector<Bucket>& buckets, const std::vector<HourBand>& hours, const TrafficPanel& pn,
                 bool split) {
  double data_max = 0;
  for (const Bucket& b : buckets) {
    if (split)
      for (const Counters& c : b.by_proto) data_max = std::max(data_max, rate(c, pn, b.seconds));
    else data_max = std::max(data_max, rate(b.all, pn, b.seconds));
  }
  double max = data_max;
  for (const HourBand& hb : hours) max = std::max(max, std::min(hb.hi, std::max(data_max, 1.0) * 3));
  return max;
}

void draw_hour_bands(std::string* s, const std::vector<HourBand>& hours, const TrafficFrame& f, const YScale& y) {
  for (const HourBand& hb : hours) {
    *s += "<rect x=\"" + num(f.x(hb.from)) + "\" y=\"" + num(y(hb.hi)) + "\" width=\"" +
          num(f.x(hb.to) - f.x(hb.from)) + "\" height=\"" + num(y(hb.lo) - y(hb.hi)) +
          "\" fill=\"#1f5fbf\" fill-opacity=\"0.15\"/>\n";
    *s += "<line x1=\"" + num(f.x(hb.from)) + "\" x2=\"" + num(f.x(hb.to)) + "\" y1=\"" + num(y(hb.mean)) +
          "\" y2=\"" + num(y(hb.mean)) + "\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>\n";
  }
}

// One series (group < 0: all traffic): a vertex in the middle of each
// bucket, the path broken where time passed without an interval.
void draw_series(std::string* s, const std::vector<Bucket>& buckets, const TrafficFrame& f, const YScale& y,
                 const TrafficPanel& pn, int group, const char* colour) {
  std::string d;
  const Bucket* prev = nullptr;
  for (const Bucket& b : buckets) {
    const Counters& c = group < 0 ? b.all : b.by_proto[group];
    bool jump = prev == nullptr || !f.joined(prev->end, b.start);
    d += (jump ? "M" : "L") + num(f.mid_x(b)) + "," + num(y(rate(c, pn, b.seconds))) + " ";
    // A lone bucket between gaps still shows, as a short level line.
    prev = &b;
  }
  *s += "<path fill=\"none\" stroke=\"" + std::string(colour) +
        "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" d=\"" + d + "\"/>\n";
}

// Dots for buckets with no neighbour, which a path alone would not show.
void draw_lone_buckets(std::string* s, const std::vector<Bucket>& buckets, const TrafficFrame& f, const YScale& y,
                       const TrafficPanel& pn) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    bool before = i > 0 && f.joined(buckets[i - 1].end, b.start);
    bool after = i + 1 < buckets.size() && f.joined(b.end, buckets[i + 1].start);
    if (before || after) continue;
    *s += "<circle cx=\"" + num(f.mid_x(b)) + "\" cy=\"" + num(y(rate(b.all, pn, b.seconds))) +
          "\" r=\"2\" fill=\"#1f5fbf\"/>\n";
  }
}

// Alerts: bytes on the bits panel, transactions on the transactions panel.
void draw_alerts(std::string* s, const std::vector<Bucket>& buckets, const TrafficFrame& f, const YScale& y,
                 const TrafficPanel& pn, bool bytes_panel, bool utc) {
  for (const Bucket& b : buckets) {
    char a = bytes_panel ? b.traffic_alert : b.entry_alert;
    if (a == 0) continue;
    *s += "<circle cx=\"" + num(f.mid_x(b)) + "\" cy=\"" + num(y(rate(b.all, pn, b.seconds))) + "\" r=\"5\" fill=\"" +
          (a == 'H' ? "#d62728" : "#1f77d4") + "\"><title>" + (bytes_panel ? "bytes " : "transactions ") +
          (a == 'H' ? "above" : "below") + " the baseline band at " + time_fmt(b.start, "%Y-%m-%d %H:%M", utc) +
          "</title></circle>\n";
  }
}

void draw_rate_panel(std::string* s, int k, const std::vector<Bucket>& buckets, const TrafficFrame& f,
                     const TrafficOptions& o) {
  const TrafficPanel& pn = kTrafficPanels[k];
  bool bytes_panel = k == 0, trans_panel = k == 3;
  bool split = o.split_proto && pn.split;
  std::vector<HourBand> hours;
  if (o.baseline != nullptr && (bytes_panel || trans_panel)) hours = hour_bands(o, bytes_panel, f);
  YScale y(kTrafficTop + k * (kTrafficPanel + kTrafficGap), kTrafficPanel, panel_max(buckets, hours, pn, split), 4);
  panel_title(s, pn.name, y);
  draw_hour_bands(s, hours, f, y);
  value_grid(s, y);
  if (split) {
    for (int g = 0; g < kProtoGroups; ++g) draw_series(s, buckets, f, y, pn, g, kGroupColours[g]);
  } else {
    draw_series(s, buckets, f, y, pn, -1, "#1f5fbf");
  }
  draw_lone_buckets(s, buckets, f, y, pn);
  if (bytes_panel || trans_panel) draw_alerts(s, buckets, f, y, pn, bytes_panel, o.utc);
  panel_frame(s, y);
}

// Rule switches across all panels.
void draw_rule_switches(std::string* s, const std::vector<IntervalPoint>& points, const TrafficFrame& f, bool utc) {
  for (const IntervalPoint& p : points) {
    if (p.rule_to == 0) continue;
    std::string px = num(f.x(p.time));
    *s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(kTrafficTop) + "\" y2=\"" +
          std::to_string(kTrafficBottom) + "\" stroke=\"#e08000\" stroke-dasharray=\"4 3\"><title>rules " +
          std::to_string(p.rule_from) + " to " + std::to_string(p.rule_to) + " at " +
          time_fmt(p.time, "%Y-%m-%d %H:%M:%S", utc) + "</title></line>\n";
    *s += "<text x=\"" + px + "\" y=\"" + std::to_string(kTrafficTop + 12) + "\" fill=\"#e08000\" dx=\"3\">rules " +
          std::to_string(p.rule_from) + "&#8594;" + std::to_string(p.rule_to) + "</text>\n";
  }
}

// Tooltips: one transparent column per bucket over all panels.
void draw_tooltips(std::string* s, const std::vector<Bucket>& buckets, const TrafficFrame& f,
                   const TrafficOptions& o) {
  const TrafficPanel* panels = kTrafficPanels;
  for (const Bucket& b : buckets) {
    double xa = f.x(b.start), xb = std::max(f.x(b.end), xa + 1);
    std::string t = time_fmt(b.start, "%Y-%m-%d %H:%M:%S", o.utc) + " to " + time_fmt(b.end, "%H:%M:%S", o.utc);
    t += ": " + readable_rate(rate(b.all, panels[0], b.seconds), "bit/s") + ", " +
         readable_rate(rate(b.all, panels[1], b.seconds), "pkt/s") + ", " +
         readable_rate(rate(b.all, panels[2], b.seconds), "flows/s") + ", " +
         readable_count(b.all.transactions) + " transactions";
    if (o.split_proto)
      for (int g = 0; g < kProtoGroups; ++g)
        if (b.by_proto[g].bytes > 0)
          t += "; " + std::string(kGroupNames[g]) + " " +
               readable_rate(rate(b.by_proto[g], panels[0], b.seconds), "bit/s");
    *s += "<rect x=\"" + num(xa) + "\" y=\"" + std::to_string(kTrafficTop) + "\" width=\"" + num(xb - xa) +
          "\" height=\"" + std::to_string(kTrafficBottom - kTrafficTop) +
          "\" fill=\"#000\" fill-opacity=\"0\"><title>" + escape(t) + "</title></rect>\n";
  }
}

void draw_time_axis(std::string* s, const TrafficFrame& f, bool utc) {
  for (const TimeTick& tick : time_ticks(f.t0, f.t1, 8, utc)) {
    std::string px = num(f.x(tick.time));
    *s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(kTrafficBottom) + "\" y2=\"" +
          std::to_string(kTrafficBottom + 5) + "\" stroke=\"#333\"/>\n";
    *s += "<text x=\"" + px + "\" y=\"" + std::to_string(kTrafficBottom + 18) + "\" text-anchor=\"middle\">" +
          tick.label + "</text>\n";
    if (!tick.date.empty())
      *s += "<text x=\"" + px + "\" y=\"" + std::to_string(kTrafficBottom + 32) +
            "\" text-anchor=\"middle\" fill=\"#555\">" + tick.date + "</text>\n";
  }
}

std::string traffic_note(const TrafficFrame& f, bool utc) {
  std::string note = time_fmt(f.t0, "%Y-%m-%d %H:%M", utc) + " to " + time_fmt(f.t1, "%Y-%m-%d %H:%M %Z", utc) +
                     (utc ? "" : " (local time)") + "; interval " + std::to_string(f.usual) + " s";
  if (f.bucket_s != 0) note += ", drawn in steps of " + std::to_string(f.bucket_s) + " s";
  note += "; no line where no dump was recorded";
  return "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTrafficHeight - 12) + "\">" +
         escape(note) + "</text>\n";
}

}  // namespace

std::string traffic_svg(const std::vector<IntervalPoint>& points, const TrafficOptions& o) {
  std::string s = svg_head(kTrafficHeight, o.standalone, o.title);
  if (points.empty()) return s + svg_nothing(kTrafficHeight, "no intervals in the input");
  TrafficFrame f(points);
  std::vector<Bucket> buckets = bucket_intervals(points, f);
  s += traffic_legend(o);
  for (int k = 0; k < kTrafficPanelCount; ++k) draw_rate_panel(&s, k, buckets, f, o);
  draw_rule_switches(&s, points, f, o.utc);
  draw_tooltips(&s, buckets, f, o);
  draw_time_axis(&s, f, o.utc);
  s += traffic_note(f, o.utc);
  s += "</svg>\n";
  return s;
}

namespace {

// ---- The weekly baseline picture ----

constexpr int kWeekHeight = 700, kWeekTop = 84, kWeekPanel = 230, kWeekGap = 62;

std::string fold_text(double f) {
  char b[32];
  snprintf(b, sizeof b, "%.2f", f);
  return b;
}

double week_x(double hour_of_week) { return kLeft + hour_of_week / 168 * kPlotW; }

struct WeekPanel {
  const char* name;
  double BaselineHour::*mean, BaselineHour::*devia, BaselineHour::*max, BaselineHour::*min;
  bool have_upper = false, have_lower = false;
  double upper = 0, lower = 0;  // folds of the deviation

  double band_top(const BaselineHour& h) const { return have_upper ? h.*mean + upper * h.*devia : h.*mean; }
  double band_bottom(const BaselineHour& h) const {
    return std::max(0.0, have_lower ? h.*mean - lower * h.*devia : h.*mean);
  }
};

std::string week_legend() {
  Legend legend{kLeft, 44, 48, ""};
  legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>", "mean");
  legend.key("<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#1f5fbf\" fill-opacity=\"0.18\"/>",
             "alert band");
  legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#d62728\" stroke-dasharray=\"5 3\"/>", "max");
  legend.key("<line x1=\"0\" x2=\"22\" y1=\"0\" y2=\"0\" stroke=\"#2a8f3a\" stroke-dasharray=\"2 2\"/>", "min");
  legend.key("<rect x=\"0\" y=\"-6\" width=\"22\" height=\"12\" fill=\"#eeeeee\" stroke=\"#ccc\"/>",
             "no baseline");
  return legend.text;
}

// The transactions and bytes panels, with the folds of the alert band.
void set_folds(const BaselineFolds* folds, WeekPanel* trans, WeekPanel* bytes) {
  if (folds == nullptr) return;
  trans->have_upper = folds->have_entry_upper, trans->upper = folds->entry_upper;
  trans->have_lower = folds->have_entry_lower, trans->lower = folds->entry_lower;
  // An absolute byte limit counts per baseline step; its per-minute height
  // depends on the collector's dump interval, which the files do not hold.
  bytes->have_upper = folds->have_bytes_upper && !folds->use_bytes_upper_abs;
  bytes->upper = folds->bytes_upper;
  bytes->have_lower = folds->have_bytes_lower && !folds->use_bytes_lower_abs;
  bytes->lower = folds->bytes_lower;
}

// What the alert band is made of, under the picture.
std::string band_note(const BaselineFolds* folds) {
  if (folds == nullptr) return "alert band not drawn: no baseline configuration given (--conf)";
  std::string note = "band: transactions";
  note += folds->have_entry_upper ? " mean + " + fold_text(folds->entry_upper) + " dev" : " (no upper fold)";
  note += folds->have_entry_lower ? ", mean - " + fold_text(folds->entry_lower) + " dev" : ", (no lower fold)";
  note += "; bytes";
  if (folds->use_bytes_upper_abs)
    note += " upper limit " + si(folds->bytes_upper_abs) + " per step (not drawn)";
  else
    note += folds->have_bytes_upper ? " mean + " + fold_text(folds->bytes_upper) + " dev" : " (no upper fold)";
  if (folds->use_bytes_lower_abs)
    note += ", lower limit " + si(folds->bytes_lower_abs) + " per step (not drawn)";
  else
    note += folds->have_bytes_lower ? ", mean - " + fold_text(folds->bytes_lower) + " dev" : ", (no lower fold)";
  return note;
}

// Hours without a baseline, shaded.
void shade_unbuilt_hours(std::string* s, const BaselineWeek& week, const YScale& y) {
  for (int h = 0; h < 168; ++h) {
    if (week.hours[h].builds != 0) continue;
    int e = h;
    while (e < 168 && week.hours[e].builds == 0) ++e;
    *s += "<rect x=\"" + num(week_x(h)) + "\" y=\"" + std::to_string(y.y0) + "\" width=\"" +
          num(week_x(e) - week_x(h)) + "\" height=\"" + std::to_string(y.height) + "\" fill=\"#eeeeee\"/>\n";
    h = e;
  }
}

// Each run of built hours: the band, then max, min and mean as steps, one
// step per hour.
void draw_built_runs(std::string* s, const BaselineWeek& week, const WeekPanel& pn, const YScale& y) {
  for (int h = 0; h < 168; ++h) {
    if (week.hours[h].builds == 0) continue;
    int e = h;
    while (e < 168 && week.hours[e].builds != 0) ++e;
    auto steps = [&](auto value, bool reverse) {
      std::string pts;
      for (int i = reverse ? e - 1 : h; reverse ? i >= h : i < e; i += reverse ? -1 : 1) {
        std::string py = num(y(value(week.hours[i])));
        double a = reverse ? i + 1 : i, b = reverse ? i : i + 1;
        pts += num(week_x(a)) + "," + py + " " + num(week_x(b)) + "," + py + " ";
      }
      return pts;
    };
    auto field = [](double BaselineHour::*m) { return [m](const BaselineHour& v) { return v.*m; }; };
    if (pn.have_upper || pn.have_lower)
      *s += "<polygon fill=\"#1f5fbf\" fill-opacity=\"0.18\" stroke=\"none\" points=\"" +
            steps([&](const BaselineHour& v) { return pn.band_top(v); }, false) +
            steps([&](const BaselineHour& v) { return pn.band_bottom(v); }, true) + "\"/>\n";
    *s += "<polyline fill=\"none\" stroke=\"#d62728\" stroke-dasharray=\"5 3\" points=\"" +
          steps(field(pn.max), false) + "\"/>\n";
    *s += "<polyline fill=\"none\" stroke=\"#2a8f3a\" stroke-dasharray=\"2 2\" points=\"" +
          steps(field(pn.min), false) + "\"/>\n";
    *s += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\" points=\"" + steps(field(pn.mean), false) +
          "\"/>\n";
    h = e;
  }
}

// Hour-of-week axis under a panel: hours every six, day names between.
void hour_of_week_axis(std::string* s, int base) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int h = 0; h <= 168; h += 6) {
    std::string px = num(week_x(h));
    bool day = h % 24 == 0;
    *s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(base) + "\" y2=\"" +
          std::to_string(base + (day ? 8 : 4)) + "\" stroke=\"#333\"/>\n";
    if (h < 168 && !day) {
      *s += "<text x=\"" + px + "\" y=\"" + std::to_string(base + 15) +
            "\" text-anchor=\"middle\" font-size=\"9\" fill=\"#555\">" + (h % 24 < 10 ? "0" : "") +
            std::to_string(h % 24) + "h</text>\n";
    }
  }
  for (int d = 0; d < 7; ++d) {
    *s += "<text x=\"" + num(week_x(d * 24 + 12)) + "\" y=\"" + std::to_string(base + 29) +
          "\" text-anchor=\"middle\" font-weight=\"bold\">" + kDays[d] + "</text>\n";
  }
}

void draw_week_panel(std::string* s, int k, const WeekPanel& pn, const BaselineWeek& week) {
  double max = 0;
  for (const BaselineHour& h : week.hours) {
    if (h.builds == 0) continue;
    max = std::max({max, h.*(pn.max), h.*(pn.mean), pn.band_top(h)});
  }
  YScale y(kWeekTop + k * (kWeekPanel + kWeekGap), kWeekPanel, max, 5);
  panel_title(s, pn.name, y);
  shade_unbuilt_hours(s, week, y);
  value_grid(s, y);
  for (int d = 1; d < 7; ++d) {
    std::string px = num(week_x(d * 24));
    *s += "<line x1=\"" + px + "\" x2=\"" + px + "\" y1=\"" + std::to_string(y.y0) + "\" y2=\"" +
          std::to_string(y.y0 + y.height) + "\" stroke=\"#bbb\"/>\n";
  }
  draw_built_runs(s, week, pn, y);
  panel_frame(s, y);
  hour_of_week_axis(s, y.y0 + y.height);
}

}  // namespace

std::string baseline_svg(const BaselineWeek& week, const BaselineFolds* folds, const std::string& title) {
  std::string s = svg_head(kWeekHeight, true, title);
  int built = 0;
  for (const BaselineHour& h : week.hours) built += h.builds != 0;
  if (built == 0) return s + svg_nothing(kWeekHeight, "no hour of the week has a baseline yet");
  s += week_legend();
  WeekPanel panels[2] = {{"transactions per minute", &BaselineHour::trans_mean, &BaselineHour::trans_devia,
                          &BaselineHour::trans_max, &BaselineHour::trans_min},
                         {"bytes per minute", &BaselineHour::bytes_mean, &BaselineHour::bytes_devia,
                          &BaselineHour::bytes_max, &BaselineHour::bytes_min}};
  set_folds(folds, &panels[0], &panels[1]);
  for (int k = 0; k < 2; ++k) draw_week_panel(&s, k, panels[k], week);
  s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kWeekHeight - 28) +
       "\">hour of the week in the collector's local time; values per minute; " + std::to_string(built) +
       " of 168 hours have a baseline</text>\n";
  s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kWeekHeight - 10) + "\">" +
       escape(band_note(folds)) + "</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace query
