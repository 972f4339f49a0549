// The walk of the recursive commands (grep -r, find, ls -R, du, chmod -R...): below each start
// point, depth first and in byte order of the names, following symbolic links only where the
// command's options say, as GNU's tools do (-P, -H, -L). A folder that a walk reaches again
// below itself (the same folder once links are followed) is a loop: the command is told and the
// walk does not go into it. Every walk is bounded, in the names it meets and in the listings it
// holds, and stops at once at Ctrl-C, at a signal to its shell and at the session's end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "builtins/file_info.h"

namespace mfs {

// The most names one walk meets; past them it stops with a message.
inline constexpr size_t kMaxWalkNames = 100000;
// How deep a walk goes, whatever the command asks.
inline constexpr size_t kMaxWalkDepth = 4096;

// Which symbolic links a walk follows.
enum class LinkRule {
  kNever,        // -P: a link is met as a link
  kStartPoints,  // -H: the start points only (grep -r)
  kAlways,       // -L: every link (grep -R, find -L)
};

struct WalkEntry {
  std::string shown;  // as the command names it: the start point as given and the names below
  std::string path;   // absolute, with every link the walk followed resolved: for the tree
  FileInfo info;      // of what a followed link names; the link's own when it names nothing
  size_t depth = 0;
  bool followed = false;  // reached through a link the walk followed
};

// What a walk does after a name.
enum class WalkStep {
  kEnter,  // goes on, into the name when it is a folder
  kSkip,   // goes on, but not into it (find's -prune)
  kStop,   // ends the whole walk
};

struct WalkVisitor {
  // A name met, the start point first.
  std::function<WalkStep(const WalkEntry& entry)> visit;
  // A folder reached again below itself, which the walk does not visit: the command's words.
  std::function<void(const WalkEntry& entry, const WalkEntry& ancestor)> loop;
  // A start point that cannot be looked up, a folder that cannot be listed, a link that cannot
  // be followed.
  std::function<void(const WalkEntry& entry, const Error& error)> failed;
  // After the names inside a folder (du's totals); may be empty.
  std::function<void(const WalkEntry& entry)> leave = nullptr;
};

enum class WalkEnd {
  kDone,
  kStopped,  // Ctrl-C, a signal, the session's end, or the visitor's kStop
  kBounded,  // past kMaxWalkNames names, or the listings held outgrew the session's share
};

class TreeWalk {
 public:
  // `command` names the messages of the walk's own bounds ("find: stopped after ...").
  TreeWalk(BuiltinContext& context, std::string command, LinkRule links,
           size_t maxDepth = kMaxWalkDepth);

  // Walks below `operand` (a name as the command was given it); `shown` is what the names
  // below it start with ("" for none, as grep -r shows the working folder).
  WalkEnd Walk(const std::string& operand, const WalkVisitor& visitor);
  WalkEnd Walk(const std::string& operand, const std::string& shown, const WalkVisitor& visitor);
  // Whether a walk of this object ended early; every later Walk then ends at once.
  bool Ended() const { return end_ != WalkEnd::kDone; }

 private:
  void Visit(WalkEntry& entry, const WalkVisitor& visitor);
  void Descend(const WalkEntry& entry, const WalkVisitor& visitor);
  // Follows the link that `entry` shows; false when it names nothing the walk can use.
  bool Follow(WalkEntry& entry, const WalkVisitor& visitor);
  bool GoesOn();

  BuiltinContext& context_;
  const std::string command_;
  const LinkRule links_;
  const size_t maxDepth_;
  std::vector<const WalkEntry*> ancestors_;  // the folders the walk is inside
  size_t names_ = 0;
  size_t heldBytes_ = 0;  // of the listings the walk holds
  WalkEnd end_ = WalkEnd::kDone;
};

}  // namespace mfs
