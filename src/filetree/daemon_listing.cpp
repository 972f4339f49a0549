// Listings of the daemon's folders, each entry with the mode and time that a stat of it gives.
#include <string>
#include <vector>

#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filetree/daemon_tree.h"
#include "filetree/node_listing.h"
#include "filetree/rules.h"

namespace mfs::daemon {

using tree::PathError;

Result<std::vector<Entry>> IpfsFileTree::List(const std::string& path) {
  if (!dialect_.listingCarriesModes && dialect_.nodeListingCarriesModes) {
    return ListNode(path);
  }
  return ListFolder(path);
}

// Fills in each entry's mode and time from a stat of its own, for a daemon whose listing lacks
// them, so that a listing and a stat never disagree.
Status IpfsFileTree::FillModes(const std::string& folder, std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    Result<Entry> own = Stat(folder == "/" ? "/" + entry.Name : folder + "/" + entry.Name);
    if (!own) {
      return Fail(own.error());
    }
    if (own->IsLink()) {
      entry.Kind = own->Kind;
      entry.Size = own->Size;
    }
    entry.Mode = own->Mode;
    entry.Mtime = own->Mtime;
    entry.Target = std::move(own->Target);
  }
  return {};
}

// js-ipfs lists a file as a folder holding just that file: only then a stat tells them apart.
Result<std::vector<Entry>> IpfsFileTree::ListFolder(const std::string& path) {
  Result<nlohmann::json> answer = CallForObject("files/ls", path, {{"long", "true"}});
  if (!answer) {
    return Fail(answer.error());
  }
  std::vector<Entry> entries;
  if (const auto listed = answer->find("Entries"); listed != answer->end() && listed->is_array()) {
    for (const auto& item : *listed) {
      const auto name = item.find("Name");  // end() for an item that is not an object
      if (name == item.end() || !name->is_string()) {
        return Fail("files/ls: an entry without a name: " +
                    Quote(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      }
      const auto type = item.find("Type");
      const bool folder = type != item.end() && *type == 1;
      entries.push_back(EntryOf(name->get<std::string>(), item,
                                folder ? EntryKind::kFolder : EntryKind::kFile, dialect_));
    }
  }
  if (entries.size() == 1 && !entries[0].IsFolder() && entries[0].Name == tree::BaseName(path)) {
    Result<Entry> self = Stat(path);
    if (!self) {
      return Fail(self.error());
    }
    if (!self->IsFolder()) {
      return Fail(PathError(path, ErrNotAFolder()));
    }
  }
  if (!dialect_.listingCarriesModes) {
    if (Status filled = FillModes(path, entries); !filled) {
      return Fail(filled.error());
    }
  }
  return entries;
}

// The folder's node as it is now, then that node's listing (filetree/node_listing.h); a
// folder whose node has no links is empty without asking further. Should the node be gone
// already (the daemon collected it between the two calls), the folder is listed anew.
Result<std::vector<Entry>> IpfsFileTree::ListNode(const std::string& path) {
  Result<nlohmann::json> folder = CallForObject("files/stat", path, {});
  if (!folder) {
    return Fail(folder.error());
  }
  if (const auto type = folder->find("Type"); type == folder->end() || *type != "directory") {
    return Fail(PathError(path, ErrNotAFolder()));
  }
  if (const auto blocks = folder->find("Blocks"); blocks != folder->end() && *blocks == 0) {
    return std::vector<Entry>{};
  }
  const auto hash = folder->find("Hash");
  if (hash == folder->end() || !hash->is_string()) {
    return Fail("files/stat: a folder without a node: " + Quote(folder->dump()));
  }
  Result<std::string> listed = ipfs_->Call("ls", {{"arg", "/ipfs/" + hash->get<std::string>()}});
  if (!listed) {
    Log("listing " + Quote(path) + " entry by entry: " + listed.error().Message());
    return ListFolder(path);
  }
  Result<std::vector<Entry>> entries = tree::EntriesOfNodeListing(*listed, dialect_);
  if (!entries) {
    return Fail(entries.error());
  }
  if (Status read = ReadTargets(path, *entries); !read) {
    return Fail(read.error());
  }
  return entries;
}

// A listed link carries its node but not its text.
Status IpfsFileTree::ReadTargets(const std::string& folder, std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    if (!entry.IsLink()) {
      continue;
    }
    if (!dialect_.keepsLinks) {
      entry.Kind = EntryKind::kFile;
      continue;
    }
    Result<std::string> target =
        TargetOf(folder == "/" ? "/" + entry.Name : folder + "/" + entry.Name, entry);
    if (!target) {
      return Fail(target.error());
    }
    entry.Target = std::move(*target);
  }
  return {};
}

}  // namespace mfs::daemon
