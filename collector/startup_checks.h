// Start-up checks of the dump directories: what would otherwise be found
// only at the first dump, after "ready", with every interval then lost.
#pragma once

#include <string>

// The directory a file of this path lies in: "out/pkt" -> "out",
// "pkt" -> ".", "/pkt" -> "/".
std::string directory_of(const std::string& path);

// Checks that dir exists, is a directory and is writable by this process.
// False with "<what> directory <dir>: <reason>" in *message otherwise.
bool check_writable_directory(const std::string& what, const std::string& dir,
                              std::string* message);

// Checks that the working log's directory and the final logs' directory
// exist, are directories and are writable by this process, and that they
// lie on one filesystem (final logs are published by renaming the working
// log, which cannot cross filesystems). False with one message line (no
// newline) naming the directory, or both paths, when a check fails.
bool check_dump_directories(const std::string& working_log, const std::string& final_prefix,
                            std::string* message);
