// The tables of --by, --aggregate and --by exporter as text, CSV or JSON.
#pragma once

#include <string>

#include "query/dump_options.h"
#include "query/exporters.h"
#include "query/summary.h"

namespace query {

// The groups of s, largest first by o.order, at most o.top of them: the
// readable table with shares (text), or CSV with a row of names, or JSON
// Lines. by_name names the key column of an either-side --by.
std::string summary_text(const Summary& s, const QueryOptions& o, const std::string& by_name);

// --by exporter: one row per source ID and version of the exporter lines,
// appended to *out; notes on what the table leaves out go to *err. Returns 2
// (and no table) when the files hold no exporter lines but were written by
// qx_nf, which writes none: the question has no answer in them; else 0.
int exporter_table(const ExporterTally& t, const QueryOptions& o, std::string* out, std::string* err);

}  // namespace query
