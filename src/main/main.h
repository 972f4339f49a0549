// Start-up: the command line, the authorized keys, and the program that starts the daemon.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "base/fixed.h"
#include "sshd/sshd.h"

namespace mfs {

// The command line. Every flag is optional and defaults to the fixed value.
struct Flags {
  std::string authorizedKeys{fixed::kAuthorizedKeysPath};
  std::string listen{fixed::kListenAddress};
  std::string ipfsApi{fixed::kIpfsApiAddress};
  std::string rootDir{fixed::kRootDir};
  size_t maxSessions = fixed::kMaxSessions;
  size_t maxClients = 0;  // 0: the mode's own (one without --files, kFileModeClients with it)
  size_t sessionMemory = SessionBounds{}.memoryBytes;  // bytes
  size_t maxFileSize = SessionBounds{}.maxFileBytes;   // bytes
  bool files = false;  // the file mode: command lines interpreted over the files below the root
  // The site's publishing and versions (file mode): the key to publish under, "" for none.
  std::string publishKey;
  bool versions = false;    // keep the versions also without publishing
  std::string versionsDir;  // "" for the root folder's name with ".versions"
  size_t settleMs = 3000;
  size_t settleMaxMs = 60000;
  std::string publishLifetime = "168h";
  std::string publishTtl = "1m";
  size_t keepAllHours = 24;
  size_t keepDailyDays = 30;
  size_t keepMonthlyMonths = 12;
  size_t gcEverySeconds = 0;  // 0: the server never collects the daemon's garbage
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name ("--flag VALUE" or "--flag=VALUE"). An unknown
// flag, a missing or malformed value, or a positional argument is an error.
Result<Flags> ParseFlags(std::span<const std::string_view> args);
std::string Usage();

// The key set of an authorized-keys text, and the numbers (from 1) of the lines that are neither
// blank nor comments and yet hold no readable key; those lines are skipped.
struct AuthorizedKeys {
  AuthorizedKeysMap keys;
  std::vector<size_t> unreadableLines;
};
AuthorizedKeys ParseAuthorizedKeys(std::string_view text);

// The wire encoding of the key on one line's content (CR and surrounding white space already
// removed), or an error when the line holds none.
Result<std::string> ParseAuthorizedKeyEntry(std::string_view content);

Result<std::string> ReadWholeFile(const std::string& path);

// The program: flags, then start-up in order; returns the exit status (1 after a fatal failure,
// 2 for a bad command line, 0 after --help).
int Main(std::span<const std::string_view> args);

}  // namespace mfs
