// printf into a std::string, whole whatever the length; reuses the string's
// storage so a step does not allocate once the texts have grown.
#pragma once

#include <cstdarg>
#include <string>

__attribute__((format(printf, 3, 0))) void vappendf(std::string& out, bool clear,
                                                    const char* fmt, va_list ap);
// Appends to out.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...);
