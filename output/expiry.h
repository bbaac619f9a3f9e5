// Expiry of old dump files: which final logs to remove so that a set of
// dump directories stays within a size and an age limit. Only names the
// writer gives (<prefix>_XXXXXXXX, 8 upper-case hexadecimal digits of the
// dump's time, and the IPv6 series <prefix6>_XXXXXXXX.v6) on regular files
// count; the working logs, other files and names that merely resemble final
// logs are neither counted nor removed. The newest final log of each series
// (one prefix, its .v6 files apart) is always kept: it may be the one a
// reader is following.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace expiry {

struct FinalLog {
  std::string path;
  uint32_t time = 0;  // from the name
  uint64_t size = 0;  // bytes
};

// The final logs of one place, one list per series appended to *series:
// a directory (every final log name in it), or a dump prefix such as
// /var/lib/quorix/v9/dumps/pkt (only pkt_XXXXXXXX and pkt_XXXXXXXX.v6 in
// /var/lib/quorix/v9/dumps). Not recursive; symbolic links are not
// followed; a file that vanishes while the directory is read is left out.
// Each list sorted oldest first (ties by path). False with *error set when
// the directory cannot be read.
bool list_final_logs(const std::string& place, std::vector<std::vector<FinalLog>>* series, std::string* error);

// The directory of a place (the place itself, or a prefix's directory).
std::string place_directory(const std::string& place);

// The value of --prefix6 among a collector's further options, given as one
// text split at blanks (a unit's QX_OPTIONS); empty when absent.
std::string prefix6_of_options(const std::string& options);

struct Limits {
  bool have_size = false, have_age = false;
  uint64_t max_size = 0;  // total bytes of the final logs of all places
  uint32_t max_age = 0;   // seconds
};

// The files to remove, oldest first: every file older than now - max_age,
// then the oldest until the total size is within max_size. The newest file
// of each series is never picked, so a limit may stay exceeded.
std::vector<FinalLog> plan(const std::vector<std::vector<FinalLog>>& series, const Limits& limits, uint32_t now);

// "500M", "20G", "1.5T", "123456" (bytes; k/K, M, G, T are powers of 1024,
// an optional trailing B or iB). False for anything else.
bool parse_size(const std::string& text, uint64_t* out);
// "90d", "36h", "2w", "30m", "3600s". False without a unit or for anything else.
bool parse_age(const std::string& text, uint32_t* out);

}  // namespace expiry
