// The collectors' version line and help text.
#pragma once

#include <string>

// One line naming the program, its version and build and the release date
// (no newline). Start-up prints it as its banner; --version prints it alone.
std::string version_line(bool v9);

// The help text printed by --help: both command-line forms, every option,
// the environment, the files, the signals and the exit statuses.
std::string help_text(bool v9, const std::string& prog);
