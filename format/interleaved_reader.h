// Reading several dump files in one thread with their lines decoded side by
// side. A file's lines form one serial chain (each line's decoding starts
// from the state the line before left), so one file at a time keeps a core
// waiting on that chain; the lines of different files share nothing, and
// decoding a line of each in turn overlaps their chains.
//
// Every file reads exactly as read_dump_file_each reads it alone: the same
// lines with the same runs and offsets, and the same result. The side-by-side
// path takes the plain case (runs of well-formed lines); at anything else in
// a file (damage, a name that cannot be opened, an empty final log) that
// file is read again by the serial reader, whose lines up to where the
// side-by-side path had got are not handed over twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "format/dump_reader.h"
#include "format/line_codec.h"

// A decoded line of paths[file]. Lines of one file come in file order; the
// lines of different files are interleaved.
using DumpFilesLineFn = std::function<void(size_t file, std::string_view line, int run, uint64_t offset)>;

// Reads paths, up to lanes of them at a time (at most kScramLanes; 1 reads
// them one after the other), their lines stepped together on path; the
// result of each, in the order of paths.
std::vector<DumpReadResult> read_dump_files_interleaved(const std::vector<std::string>& paths,
                                                        const ClientId& client, const DumpFilesLineFn& fn,
                                                        DumpDamage damage = DumpDamage::stop,
                                                        size_t lanes = kScramLanes,
                                                        ScramLanePath path = scram_lane_path_best());
