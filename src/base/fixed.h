// The system's fixed values: the defaults of the command line, the host key's size, the prompt,
// and the bounds the daemon keeps. One place for each, read by every module that needs one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mfs::fixed {

inline constexpr std::string_view kAuthorizedKeysPath = "/home/vorlan/.ssh/authorized_keys";
inline constexpr std::string_view kIpfsApiAddress = "127.0.0.1:5001";
inline constexpr std::string_view kRootDir = "/vorlan-website";
inline constexpr std::string_view kListenAddress = "0.0.0.0:2022";
inline constexpr int kHostKeyBits = 4096;
inline constexpr std::string_view kPrompt = "user@host:/# ";
inline constexpr std::chrono::seconds kIpfsCallDeadline{600};

// A client that has not finished the handshake and authentication by then is cut off, so that
// one stalled connection cannot keep every other client waiting.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// Keep-alive period of accepted TCP connections.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
// The counted authentication failure that ends a connection.
inline constexpr int kMaxAuthFailures = 6;
inline constexpr std::string_view kTooManyAuthFailures = "too many authentication failures";
// Stack of a session's command-loop thread: small, so that hundreds of sessions fit.
inline constexpr size_t kSessionStackBytes = 256 * 1024;
// The file mode's interpreter recurses as commands nest (bounded): its session threads get more.
inline constexpr size_t kFileModeStackBytes = 1024 * 1024;
// Pause before accept(2) is tried again after a transient failure, doubled up to the maximum.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Connections that have not logged in yet: from kStartupsBegin on, a new one is dropped with a
// chance that grows from kStartupsRate percent to 100 at kStartupsFull; at most
// kStartupsPerSource of them come from one address.
inline constexpr size_t kStartupsBegin = 10;
inline constexpr unsigned kStartupsRate = 30;
inline constexpr size_t kStartupsFull = 100;
inline constexpr size_t kStartupsPerSource = 30;
// Logged-in clients the file mode serves side by side unless told otherwise: enough for Emacs
// with a compile buffer, an sshfs mount and rclone's default pool of connections at once.
inline constexpr size_t kFileModeClients = 32;
// How long the file mode's client waits for a free place before it is turned away.
inline constexpr std::chrono::seconds kLoginPlaceWait{20};
// Sessions one connection may have open at once; the benchmark opens 500.
inline constexpr size_t kMaxSessions = 1000;
// How long an ended connection waits for the client to close its side before the socket goes.
inline constexpr std::chrono::milliseconds kCloseLinger{1000};

// The one account every file-mode session runs as, the operator's: an ordinary user, so that
// clients do not take the site's files for root's (Emacs asks before it auto-saves a root-owned
// file into a local folder). It owns every name the session sees; id, ls, stat and SFTP show it.
inline constexpr std::string_view kUserName = "vorlan";
inline constexpr std::string_view kGroupName = "vorlan";
inline constexpr uint32_t kUserId = 1000;
inline constexpr uint32_t kGroupId = 1000;
// The account's home: not the site's top folder, so that clients never abbreviate the site to
// "~" (TRAMP would build "~name" paths there). It is an empty folder the session imitates,
// readable and not writable: a file saved in it would be kept nowhere, so the save fails
// instead. SFTP stays in the site's top folder (sftp/server.h says why).
inline constexpr std::string_view kHomeFolder = "/home/vorlan";

// The capacity that SFTP's statvfs and df give for the store, which reports none of its own: 2^30
// blocks of 4 KiB, half of them free.
inline constexpr uint64_t kStoreBlockBytes = 4096;
inline constexpr uint64_t kStoreBlocks = uint64_t{1} << 30;
inline constexpr uint64_t kStoreFreeBlocks = kStoreBlocks / 2;

}  // namespace mfs::fixed
