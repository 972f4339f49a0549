// The site's tree as the sessions see it: the live tree, whose every change the site hears of,
// and its kept versions under /.versions/, one read-only folder each, named by its time. The top
// folder's listing does not show /.versions; a path through it reaches it.
#pragma once

#include <memory>
#include <string_view>

#include "filetree/filetree.h"
#include "publish/changes.h"

namespace mfs::publish {

// The folder of the versions in the tree the sessions see.
inline constexpr std::string_view kVersionsFolder = "/.versions";

// `live` is the site itself; `versions` the tree of the versions' folder (its "/" holds one
// folder per version). Every read works below /.versions/; every change there is refused as on
// a read-only file system, and a copy out of it copies the version's bytes into the live tree.
std::shared_ptr<FileTree> NewSiteTree(std::shared_ptr<FileTree> live,
                                      std::shared_ptr<FileTree> versions,
                                      std::shared_ptr<SiteChanges> changes);

}  // namespace mfs::publish
