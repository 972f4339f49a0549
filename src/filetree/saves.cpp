#include "filetree/saves.h"

#include <sys/random.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "filetree/rules.h"

namespace mfs::tree {
namespace {

// ".NAME.saving-HEX" while bytes are on their way, ".NAME.saved-HEX" once they are all there.
// ".NAME.sftp-DIGITS" is what earlier runs staged SFTP uploads under.
constexpr std::string_view kWritingTag = ".saving-";
constexpr std::string_view kReadyTag = ".saved-";
constexpr std::string_view kOldSftpTag = ".sftp-";

std::string Beside(const std::string& path, std::string_view name) {
  const std::string parent = ParentOf(path);
  return (parent == "/" ? "" : parent) + "/" + std::string(name);
}

std::string RandomHex() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = reinterpret_cast<uintptr_t>(&random);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 60; shift >= 0; shift -= 4) {
    hex += kHex[(random >> shift) & 0xF];
  }
  return hex;
}

// The random part of the staging names of the saves under way in this process.
struct LiveSaves {
  std::mutex mutex;
  std::set<std::string> hex;
};

LiveSaves& Live() {
  static LiveSaves live;
  return live;
}

// The random part of a staging or ready name; "" for any other name.
std::string HexOf(const std::string& path) {
  for (std::string_view tag : {kWritingTag, kReadyTag}) {
    if (const size_t at = path.rfind(tag); at != std::string::npos) {
      return path.substr(at + tag.size());
    }
  }
  return "";
}

bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The ready name beside `path` of the save of it staged at `staged`, which may lie elsewhere.
std::string ReadyNameOf(const std::string& path, const std::string& staged) {
  const size_t tag = staged.rfind(kWritingTag);
  return Beside(path, "." + BaseName(path) + std::string(kReadyTag) +
                          staged.substr(tag + kWritingTag.size()));
}

Status Kept(const std::string& path, const std::string& copy, const Error& failure) {
  Log("save: the new content of " + Quote(path) + " is kept as " + Quote(copy) + ": " +
      failure.Message());
  return Fail(Error::Typed(kContentKeptType,
                           path + ": the new content is kept as " + copy + ": " + failure.Message(),
                           failure));
}

// Where a move removes the file before it moves the copy in, the staged copy first goes to its
// ready name, which tells the start that it is whole should the server stop between the two.
Result<std::string> MarkedReady(FileTree& files, const std::string& path,
                                const std::string& staged) {
  if (files.MoveReplacesInOneStep(path)) {
    return staged;
  }
  const std::string ready = ReadyNameOf(path, staged);
  if (Status marked = files.Move(staged, ready); !marked) {
    (void)files.Remove(staged, false);
    (void)files.Remove(ready, false);
    return Fail(marked.error());
  }
  return ready;
}

// The whole copy at `copy` outlived the file at `path`: under its ready name beside it the start
// puts it in the file's place. Should the store refuse that rename too, it stays under its
// staging name, which the start leaves alone while the file it names is missing.
std::string KeptWhole(FileTree& files, const std::string& path, const std::string& copy) {
  const std::optional<Leftover> leftover = LeftoverOf(copy);
  if (!leftover || leftover->ready) {
    return copy;
  }
  const std::string ready = ReadyNameOf(path, copy);
  return files.Move(copy, ready) ? ready : copy;
}

// The move of `copy` over `path` failed with `failure`: find out what the store holds now.
Status Settle(FileTree& files, const std::string& path, const std::string& copy,
              const Error& failure) {
  Result<Entry> left = files.Stat(copy);
  if (!left) {
    if (left.error().Is(ErrNoSuchFile()) && files.Stat(path)) {
      return {};  // the move happened; only its answer was lost
    }
    return Kept(path, copy, failure);
  }
  Result<Entry> target = files.Stat(path);
  if (target) {
    (void)files.Remove(copy, false);  // nothing was replaced: the old file is whole
    return Fail(failure);
  }
  if (target.error().Is(ErrNoSuchFile()) && files.Move(copy, path)) {
    Log("save: " + Quote(path) + " was removed before a move failed (" + failure.Message() +
        "); the new content went in on a second try");
    return {};
  }
  return Kept(path, KeptWhole(files, path, copy), failure);
}

Status Placed(FileTree& files, const std::string& path, const std::string& staged) {
  Result<std::string> copy = MarkedReady(files, path, staged);
  if (!copy) {
    return Fail(copy.error());
  }
  Status moved = files.Move(*copy, path);
  if (moved) {
    return {};
  }
  return Settle(files, path, *copy, moved.error());
}

void RemoveLeftover(FileTree& files, const std::string& path) {
  if (Status removed = files.Remove(path, false); removed) {
    Log("start: removed the staging leftover " + Quote(path));
  } else {
    Log("start: could not remove the staging leftover " + Quote(path) + ": " +
        removed.error().Message());
  }
}

// A leftover is removed only while its file stands: once the file is missing, the leftover may
// be the only copy of its content. A ready one then takes the file's place; a staged one stays,
// since it may as well hold only part of a save and so must never take the file's name.
void Settle(FileTree& files, const std::string& path, const Leftover& leftover) {
  Result<Entry> target = files.Stat(leftover.target);
  if (target) {
    RemoveLeftover(files, path);
    return;
  }
  if (!target.error().Is(ErrNoSuchFile())) {
    Log("start: left the staging leftover " + Quote(path) +
        " as it is: " + target.error().Message());
  } else if (!leftover.ready) {
    Log("start: kept the staging leftover " + Quote(path) + ": " + Quote(leftover.target) +
        " is missing, and it may hold that file's new content, whole or in part");
  } else if (Status restored = files.Move(path, leftover.target); restored) {
    Log("start: " + Quote(leftover.target) + " was missing; its saved content " + Quote(path) +
        " took its place");
  } else {
    Log("start: kept the saved content " + Quote(path) + " of the missing " +
        Quote(leftover.target) + ": " + restored.error().Message());
  }
}

void Recover(FileTree& files, const std::string& folder) {
  Result<std::vector<Entry>> entries = files.List(folder);
  if (!entries) {
    Log("start: could not look for staging leftovers in " + Quote(folder) + ": " +
        entries.error().Message());
    return;
  }
  for (const Entry& entry : *entries) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if (entry.IsFolder()) {
      Recover(files, path);
    } else if (std::optional<Leftover> leftover = LeftoverOf(path)) {
      Settle(files, path, *leftover);
    }
  }
}

}  // namespace

std::optional<KeptContent> KeptContentOf(const Error& error) {
  if (!error.IsType(kContentKeptType)) {
    return std::nullopt;
  }
  // Down to the error that Kept made: the last of the chain with its type.
  std::optional<Error> at = error;
  while (at->Cause() && at->Cause()->IsType(kContentKeptType)) {
    at = at->Cause();
  }
  if (!at->Cause()) {
    return std::nullopt;
  }
  // "PATH: the new content is kept as READY: FAILURE"
  const std::string& message = at->Message();
  const std::string head = message.substr(0, message.size() - at->Cause()->Message().size() - 2);
  constexpr std::string_view kKeptAs = ": the new content is kept as ";
  const size_t from = head.rfind(kKeptAs);
  if (from == std::string::npos) {
    return std::nullopt;
  }
  return KeptContent{.name = head.substr(from + kKeptAs.size()), .why = at->Cause()->Message()};
}

std::string StagingName(const std::string& path) {
  const std::string hex = RandomHex();
  {
    std::lock_guard lock(Live().mutex);
    Live().hex.insert(hex);
  }
  return Beside(path, "." + BaseName(path) + std::string(kWritingTag) + hex);
}

bool IsLiveSave(const std::string& path) {
  const std::string hex = HexOf(path);
  std::lock_guard lock(Live().mutex);
  return !hex.empty() && Live().hex.contains(hex);
}

void EndSave(const std::string& staged) {
  const std::string hex = HexOf(staged);
  std::lock_guard lock(Live().mutex);
  Live().hex.erase(hex);
}

std::string HeldStagingName(const std::string& path) {
  return StagingName("/" + BaseName(path));
}

std::optional<Leftover> LeftoverOf(const std::string& path) {
  const std::string name = BaseName(path);
  if (!name.starts_with('.')) {
    return std::nullopt;
  }
  // A suffix of the length that RandomHex makes, so that a name of a person's own that merely
  // ends in a hex word is never taken for one.
  struct Tag {
    std::string_view text;
    std::string_view suffix;
    size_t length;  // 0: any
    bool ready;
  };
  static constexpr Tag kTags[] = {{kWritingTag, "0123456789abcdef", 16, false},
                                  {kReadyTag, "0123456789abcdef", 16, true},
                                  {kOldSftpTag, "0123456789", 0, false}};
  for (const Tag& tag : kTags) {
    const size_t at = name.rfind(tag.text);
    if (at == std::string::npos || at < 2) {
      continue;
    }
    const std::string suffix = name.substr(at + tag.text.size());
    if (!AllOf(suffix, tag.suffix) || (tag.length != 0 && suffix.size() != tag.length)) {
      continue;
    }
    return Leftover{Beside(path, name.substr(1, at - 1)), tag.ready};
  }
  return std::nullopt;
}

bool IsReadyNameOf(const std::string& to, const std::string& staged) {
  const std::optional<Leftover> leftover = LeftoverOf(staged);
  const std::optional<Leftover> ready = LeftoverOf(to);
  return leftover && !leftover->ready && ready && ready->ready &&
         to == ReadyNameOf(ready->target, staged);
}

Status CommitStaged(FileTree& files, const std::string& path, const std::string& staged) {
  Status done = Placed(files, path, staged);
  // A copy that the error names stays the save's own: only the start settles it.
  if (done || !KeptContentOf(done.error())) {
    EndSave(staged);
  }
  return done;
}

void RecoverLeftovers(FileTree& files) {
  Recover(files, "/");
}

}  // namespace mfs::tree
