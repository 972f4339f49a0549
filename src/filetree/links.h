// Symbolic links followed as a file system follows them, yet only inside the tree: a link's
// target is only text, read as a path relative to the link's folder (or to "/" when it starts
// with a slash) and normalised, so that no link can name anything outside the tree's "/" (the
// root folder on the daemon). More than kMaxLinkHops links on one path fail as a loop.
#pragma once

#include <memory>
#include <string>

#include "filetree/filetree.h"

namespace mfs {

inline constexpr int kMaxLinkHops = 40;

// "too many levels of symbolic links"
const Error& ErrLinkLoop();

// The path with every link along its folders followed, and its last segment too with
// `followLast`. Segments from the first missing one on are kept as they are, for the operation
// to report. Every segment that may be a link costs a Stat.
Result<std::string> ResolveLinks(FileTree& tree, const std::string& path, bool followLast);

// The tree over `inner` (whose Stat shows a link itself) that follows links: Stat, Remove, Move,
// Copy, MakeFolder and MakeLink act on the last segment itself and follow the folders above it;
// List, Read, Write, Touch and Chmod follow the last segment too. Paths without links cost
// nothing more than a failed call before a link is looked for (a Stat for writes, touches and
// mode changes, whose contents cannot be sent twice).
std::shared_ptr<FileTree> NewLinkFollowingTree(std::shared_ptr<FileTree> inner);

}  // namespace mfs
