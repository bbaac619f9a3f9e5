// The sampling rates file (--sampling-rates): one line per rate,
//
//   exporter[/prefix] [domain N] [sampler N] rate [force]
//
// with "#" starting a comment and blank lines ignored. The exporter is an
// IPv4 address (with a prefix length, a range of exporters); domain is the
// v9 source ID or IPFIX observation domain; sampler a sampler or selector
// ID; rate a number of 1 or more (1 in rate packets was sampled); force
// makes the rate override what the exporter announces.
#pragma once

#include <string>

#include "base/sampling_rates.h"

// Reads the file into *out. False with "FILE:LINE: reason" (or "FILE:
// error") in *err; a malformed line refuses the whole file.
bool read_sampling_rates(const std::string& path, SamplingRates* out, std::string* err);
// The same for text already read; name is how messages call it.
bool parse_sampling_rates(const std::string& text, const std::string& name, SamplingRates* out,
                          std::string* err);
