// The log: one line per call on standard error, prefixed with the local date and time.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace mfs {

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" with a single write, so that lines of
// different threads never interleave. Every line is one line: control characters in the message
// (C0, DEL, C1, line separators) and bytes that are not UTF-8 are written as escapes ("\n",
// "\x1b", "\u0085"), printable text unchanged.
void Log(std::string_view message);
// A plain line: the parts joined by single blanks.
void LogParts(std::initializer_list<std::string_view> parts);
// A line on standard error without the time prefix (the RPC client's warnings), escaped as Log's.
void Warn(std::string_view message);

// The text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters, as a %q placeholder prints it.
std::string Quote(std::string_view text);
// The words separated by single blanks between "[" and "]", without quotes.
std::string FormatList(std::span<const std::string> words);

}  // namespace mfs
