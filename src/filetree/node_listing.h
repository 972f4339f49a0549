// Kubo's files/ls carries no modes or times, but its `ls` of a folder's node does: there a
// folder's listing is the files/stat of the folder (its node as it is now) and the `ls` of that
// node, two calls for any number of entries, where a stat of every entry would be one call each.
// The picture is consistent too, since a node never changes once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filestore/daemon_dialect.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// The entries of an `ls` answer for one node: {"Objects":[{"Hash":…,"Links":[{"Name","Hash",
// "Size","Type","Mode","ModTime"}…]}]}, where Type is UnixFS's (1 a folder, 5 a sharded folder,
// 4 a symbolic link, whose target the caller reads; any other a file), Mode is Go's file mode as
// a number (0: none set, any other read by `dialect`) and ModTime an RFC 3339 time (Go's zero
// time: none set).
Result<std::vector<Entry>> EntriesOfNodeListing(const std::string& answer,
                                                const DaemonDialect& dialect);

// An RFC 3339 time ("2023-11-14T22:13:20.000000005Z", "…+01:00") as whole seconds since the
// epoch; nullopt for Go's zero time (year 1) and for text that is no such time.
std::optional<int64_t> SecondsOfTime(std::string_view text);

}  // namespace mfs::tree
