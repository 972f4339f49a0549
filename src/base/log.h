// The log: one line per call on standard error, prefixed with the local date and time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace mfs {

// What one field of a log line (a quoted text, a word of a list) shows at most, and what a whole
// message shows at most; the rest is left out behind a marker "… (N bytes)" that gives the
// whole size, so that no client can make the log grow by more than a few KiB a line.
inline constexpr size_t kLogFieldBytes = 1024;
inline constexpr size_t kLogMessageBytes = 4096;

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" with a single write, so that lines of
// different threads never interleave. Every line is one line: control characters in the message
// (C0, DEL, C1, line separators) and bytes that are not UTF-8 are written as escapes ("\n",
// "\x1b", "\u0085"), printable text unchanged. A message longer than kLogMessageBytes is cut.
void Log(std::string_view message);
// A line that a client causes at most once a session (its start, its end): written past the
// client's log rate (base/log_rate.h), so that a session which logged too much is still seen to
// end.
void LogPastRate(std::string_view message);
// A plain line: the parts joined by single blanks.
void LogParts(std::initializer_list<std::string_view> parts);
// A line on standard error without the time prefix (the RPC client's warnings), escaped as Log's.
void Warn(std::string_view message);

// The text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters, as a %q placeholder prints it; a text longer than kLogFieldBytes is
// cut, the marker after the closing quote.
std::string Quote(std::string_view text);
// The text itself when it fits in `limit` bytes, else its first bytes and "… (N bytes)".
std::string Clip(std::string_view text, size_t limit = kLogFieldBytes);
// The words separated by single blanks between "[" and "]", without quotes; each word clipped,
// and the list cut after kLogFieldBytes of words.
std::string FormatList(std::span<const std::string> words);

}  // namespace mfs
