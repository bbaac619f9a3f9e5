#include "base/dump_counters.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file_io.h"

void DumpCounters::add(const DumpCounters& i) {
  datagrams += i.datagrams;
  records += i.records;
  kept += i.kept;
  table_full += i.table_full;
  allocation += i.allocation;
  ineligible_template += i.ineligible_template;
  unknown_template += i.unknown_template;
  unsupported_version += i.unsupported_version;
  truncated += i.truncated;
  exporter_table_full += i.exporter_table_full;
  malformed += i.malformed;
  not_allowed += i.not_allowed;
  allow_list = i.allow_list;
  exporters = i.exporters;
  kernel_drops += i.kernel_drops;
  suppressed += i.suppressed;
  hooks_dropped += i.hooks_dropped;
  hooks_failed += i.hooks_failed;
  hooks = i.hooks;
  ipv6 = i.ipv6;
  ipv6_records += i.ipv6_records;
  ipv6_kept += i.ipv6_kept;
  sampling = i.sampling;
  options_records += i.options_records;
  scaled += i.scaled;
  rate_default += i.rate_default;
  rate_forced += i.rate_forced;
  rate_unknown += i.rate_unknown;
  options_ignored += i.options_ignored;
}

std::string utc_timestamp(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::string figures(const DumpCounters& c) {
  char buf[640];
  snprintf(buf, sizeof buf,
           "datagrams=%" PRIu64 " records=%" PRIu64 " kept=%" PRIu64 " table_full=%" PRIu64
           " allocation=%" PRIu64 " ineligible_template=%" PRIu64
           " unknown_template_flowsets=%" PRIu64 " unsupported_version=%" PRIu64
           " truncated=%" PRIu64 " exporter_table_full=%" PRIu64 " malformed=%" PRIu64,
           c.datagrams, c.records, c.kept, c.table_full, c.allocation, c.ineligible_template,
           c.unknown_template, c.unsupported_version, c.truncated, c.exporter_table_full,
           c.malformed);
  std::string out = buf;
  // with the other causes of whole datagrams dropped
  if (c.allow_list) out += " not_allowed=" + std::to_string(c.not_allowed);
  snprintf(buf, sizeof buf, " exporters=%" PRIu64 " kernel_drops=%" PRIu64 " suppressed=%" PRIu64,
           c.exporters, c.kernel_drops, c.suppressed);
  out += buf;
  if (c.hooks) {
    snprintf(buf, sizeof buf, " hooks_dropped=%" PRIu64 " hooks_failed=%" PRIu64,
             c.hooks_dropped, c.hooks_failed);
    out += buf;
  }
  if (c.ipv6) {
    snprintf(buf, sizeof buf, " ipv6_records=%" PRIu64 " ipv6_kept=%" PRIu64, c.ipv6_records,
             c.ipv6_kept);
    out += buf;
  }
  if (c.sampling) {
    snprintf(buf, sizeof buf,
             " options_records=%" PRIu64 " scaled=%" PRIu64 " rate_default=%" PRIu64
             " rate_forced=%" PRIu64 " rate_unknown=%" PRIu64 " options_ignored=%" PRIu64,
             c.options_records, c.scaled, c.rate_default, c.rate_forced, c.rate_unknown,
             c.options_ignored);
    out += buf;
  }
  return out;
}

// A label value in the exposition format: backslash, quote and newline escaped.
std::string label(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string dump_line(const std::string& program, int64_t now, const DumpCounters& c,
                      double dump_seconds, const std::string& file) {
  char tail[64];
  snprintf(tail, sizeof tail, " dump_seconds=%.3f file=", dump_seconds);
  return utc_timestamp(now) + " " + program + " dump: " + figures(c) + tail +
         (file.empty() ? "-" : file) + "\n";
}

std::string interval_line(const std::string& program, int64_t now, const DumpCounters& c) {
  return utc_timestamp(now) + " " + program + " interval so far: " + figures(c) + "\n";
}

std::string prometheus_labels(const std::string& program, const std::string& instance) {
  std::string who = "collector=\"" + label(program) + "\"";
  if (!instance.empty()) who += ",quorix_instance=\"" + label(instance) + "\"";
  return who;
}

std::string prometheus_text(const std::string& program, const CounterTotals& t,
                            const std::string& instance) {
  const std::string who = prometheus_labels(program, instance);
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
  };
  auto sample = [&](const char* name, const std::string& extra, const std::string& value) {
    out += std::string(name) + "{" + who + extra + "} " + value + "\n";
  };
  auto u = [](uint64_t v) { return std::to_string(v); };
  auto cause = [](const char* c) { return std::string(",cause=\"") + c + "\""; };
  const DumpCounters& s = t.sum;

  family("quorix_datagrams_received_total", "counter", "Datagrams taken off the socket.");
  sample("quorix_datagrams_received_total", "", u(s.datagrams));
  family("quorix_records_decoded_total", "counter",
         "Flow records decoded and handed to the transaction table.");
  sample("quorix_records_decoded_total", "", u(s.records));
  family("quorix_records_kept_total", "counter", "Flow records summed into a transaction.");
  sample("quorix_records_kept_total", "", u(s.kept));
  family("quorix_records_dropped_total", "counter", "Flow records dropped, by cause.");
  sample("quorix_records_dropped_total", cause("table_full"), u(s.table_full));
  sample("quorix_records_dropped_total", cause("allocation"), u(s.allocation));
  sample("quorix_records_dropped_total", cause("ineligible_template"), u(s.ineligible_template));
  family("quorix_flowsets_dropped_total", "counter",
         "Data flowsets dropped whole because their template is unknown.");
  sample("quorix_flowsets_dropped_total", cause("unknown_template"), u(s.unknown_template));
  family("quorix_datagrams_dropped_total", "counter", "Datagrams dropped whole, by cause.");
  sample("quorix_datagrams_dropped_total", cause("unsupported_version"),
         u(s.unsupported_version));
  sample("quorix_datagrams_dropped_total", cause("truncated"), u(s.truncated));
  sample("quorix_datagrams_dropped_total", cause("exporter_table_full"),
         u(s.exporter_table_full));
  sample("quorix_datagrams_dropped_total", cause("malformed"), u(s.malformed));
  if (s.allow_list)
    sample("quorix_datagrams_dropped_total", cause("not_allowed"), u(s.not_allowed));
  family("quorix_exporters", "gauge", "Exporters known.");
  sample("quorix_exporters", "", u(s.exporters));
  family("quorix_kernel_receive_drops_total", "counter",
         "Datagrams the kernel dropped because the socket's receive queue was full.");
  sample("quorix_kernel_receive_drops_total", "", u(s.kernel_drops));
  family("quorix_messages_suppressed_total", "counter",
         "Repeated messages not printed (once per exporter and interval).");
  sample("quorix_messages_suppressed_total", "", u(s.suppressed));
  if (s.ipv6) {
    family("quorix_ipv6_records_decoded_total", "counter", "IPv6 flow records decoded.");
    sample("quorix_ipv6_records_decoded_total", "", u(s.ipv6_records));
    family("quorix_ipv6_records_kept_total", "counter",
           "IPv6 flow records summed into an IPv6 transaction.");
    sample("quorix_ipv6_records_kept_total", "", u(s.ipv6_kept));
  }
  if (s.sampling) {
    family("quorix_options_records_total", "counter", "Options data records read.");
    sample("quorix_options_records_total", "", u(s.options_records));
    family("quorix_sampled_records_total", "counter",
           "Flow records by the sampling rate they took: scaled (bytes and packets "
           "multiplied), default, forced, unknown (sampled, no rate known).");
    sample("quorix_sampled_records_total", cause("scaled"), u(s.scaled));
    sample("quorix_sampled_records_total", cause("rate_default"), u(s.rate_default));
    sample("quorix_sampled_records_total", cause("rate_forced"), u(s.rate_forced));
    sample("quorix_sampled_records_total", cause("rate_unknown"), u(s.rate_unknown));
    family("quorix_options_ignored_total", "counter",
           "Options records whose sampling cannot be renormalized.");
    sample("quorix_options_ignored_total", "", u(s.options_ignored));
  }
  family("quorix_dumps_total", "counter", "Dump cycles run.");
  sample("quorix_dumps_total", "", u(t.dumps));
  char num[64];
  family("quorix_last_dump_duration_seconds", "gauge", "Duration of the last dump cycle.");
  snprintf(num, sizeof num, "%.6f", t.last_dump_seconds);
  sample("quorix_last_dump_duration_seconds", "", num);
  family("quorix_last_dump_timestamp_seconds", "gauge", "When the last dump cycle ended.");
  sample("quorix_last_dump_timestamp_seconds", "", std::to_string(t.last_dump_time));
  family("quorix_start_timestamp_seconds", "gauge", "When the collector started.");
  sample("quorix_start_timestamp_seconds", "", std::to_string(t.start_time));
  return out;
}

bool replace_file_atomically(const std::string& path, const std::string& content,
                             std::string* err) {
  // readable by a metrics collector running as another user
  qx::FileIoError e = qx::replace_file_durably(path, content, 0644);
  if (e) {
    *err = e.path + ": " + strerror(e.err);
    return false;
  }
  return true;
}

bool socket_queue_drops(int fd, uint64_t* drops) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  FILE* f = fopen("/proc/net/udp", "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  if (fgets(line, sizeof line, f) != nullptr) {  // the column titles
    while (!found && fgets(line, sizeof line, f) != nullptr) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      unsigned long long inode = 0, drop = 0;
      int n = sscanf(line, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %*s %llu", &inode,
                     &drop);
      if (n == 2 && inode == static_cast<unsigned long long>(st.st_ino)) {
        *drops = drop;
        found = true;
      }
    }
  }
  fclose(f);
  return found;
}
