// The two daemons that serve the MFS API differ in how some requests are put and in what some
// answers carry. Each daemon has one table of those differences; start-up asks the daemon which
// one it is and hands that table to the file tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filestore/ipfsclient.h"

namespace mfs {

struct DaemonDialect {
  std::string_view name;  // as the start-up line names the daemon: "kubo", "js-ipfs"
  // files/chmod's query for `storePath` and `mode`, the system's permission, set-id and sticky
  // bits (07777).
  QueryPairs (*chmodQuery)(const std::string& storePath, uint32_t mode);
  // The system's mode (07777) of a mode that the daemon answers with as a number (files/stat's
  // octal text, the `ls` of a node's number), for a mode that is set at all.
  uint32_t (*modeOfAnswer)(uint64_t answered);
  bool touchMakesFile;       // files/touch makes a missing file (else it fails as missing)
  bool listingCarriesModes;  // files/ls with long carries each entry's Mode and Mtime
  // `ls` of a folder's node (/ipfs/HASH) carries each entry's Mode and ModTime
  bool nodeListingCarriesModes;
  // files/write with truncate and an offset N keeps the first N bytes; otherwise it empties the
  // file first and zero-fills up to N.
  bool truncateKeepsPrefix;
  bool metadataNeedsFlush;  // files/chmod and files/touch leave their change unflushed
  // files/flush answers with the identifier of the node it flushed (Cid), as files/stat names it
  // (Hash).
  bool flushAnswersNode;
  bool moveReplacesFile;  // files/mv onto an existing file replaces it in one step
  // files/write takes flush=false and leaves its change in the daemon's memory, where every call
  // sees it, for a later call that flushes (files/mv flushes the folders on both ends).
  bool writeFlushDeferrable;
  // files/write without `parents` fails where the file's folder is missing or is a file.
  bool writeChecksItsFolder;
  // A write broken off mid-body may still make its file after the call has failed, so an upload
  // whose contents fail ends its body in good form instead (the caller removes what it wrote).
  bool brokenWriteOutlivesCall;
  // files/write into a file whose one node carries its bytes itself (a small file that `add`
  // made, with no blocks below it) keeps them; else it drops them and keeps only the new bytes,
  // though the file's size stays.
  bool writeKeepsBytesOfItsNode;
  // `add` with `to-files` stores a symbolic link in MFS, and files/stat shows it by its mode's
  // link bit (Go's os.ModeSymlink); else the tree keeps no links.
  bool keepsLinks;
  // How the daemon reads the names in a path. js-ipfs splits paths at `\` and `^` as well as at
  // `/`, and trims white space (JavaScript's notion of it) off a path's end; Kubo keeps every
  // UTF-8 name as written, tabs, blanks and backslashes included.
  bool splitsAtBackslashAndCaret;
  bool trimsTrailingSpace;
  // files/cp of a node onto a name that is taken fails, as it does into a missing folder or
  // below a file, and resolves a node held in its identifier (an identity CID) without a block.
  bool copyRefusesTakenName;
};

const DaemonDialect& JsIpfsDialect();
const DaemonDialect& KuboDialect();

struct DaemonIdentity {
  const DaemonDialect* dialect;
  std::string version;  // as the daemon gives it, "0.43.1"
};

// The daemon behind a `version` answer. Kubo releases whose MFS loses data (content dropped on
// chmod or touch before 0.41, writes past the end before 0.40, no modes or times before 0.30)
// are refused with an error that says why.
Result<DaemonIdentity> IdentityFromVersion(const std::string& answer);
// Asks the daemon its `version`.
Result<DaemonIdentity> IdentifyDaemon(const IpfsClient& ipfs);

}  // namespace mfs
