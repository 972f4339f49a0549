/*
 * Walks a tree depth first by mutual recursion: Walk looks up the start point, Visit shows a name
 * to the command's visitor, and Descend lists a folder and hands its children back to Visit. The
 * name count and `end_` belong to the object, so successive Walk calls share one bound and an
 * early end carries over. A failure on a single name goes to the visitor and leaves `end_` alone,
 * so the names after it are still walked.
 */
#include "builtins/walk.h"

#include <algorithm>
#include <utility>

#include "builtins/command_io.h"
#include "filetree/links.h"

namespace mfs {
namespace {

// What a listed name costs the walk that holds it, beyond its characters, roughly.
constexpr size_t kNameOverhead = sizeof(NamedInfo);

std::string Below(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return name;
  }
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

size_t HeldBy(const std::vector<NamedInfo>& entries) {
  size_t bytes = 0;
  for (const NamedInfo& entry : entries) {
    bytes += kNameOverhead + entry.name.size() + entry.info.target.size();
  }
  return bytes;
}

}  // namespace

TreeWalk::TreeWalk(BuiltinContext& context, std::string command, LinkRule links, size_t maxDepth)
    : context_(context),
      command_(std::move(command)),
      links_(links),
      maxDepth_(std::min(maxDepth, kMaxWalkDepth)) {}

WalkEnd TreeWalk::Walk(const std::string& operand, const WalkVisitor& visitor) {
  return Walk(operand, operand, visitor);
}

WalkEnd TreeWalk::Walk(const std::string& operand, const std::string& shown,
                       const WalkVisitor& visitor) {
  if (!GoesOn()) {
    return end_;
  }
  WalkEntry start{shown, Resolve(context_, operand), {}, 0};
  Result<FileInfo> info = LookUp(context_.tree, start.path);
  if (!info) {
    visitor.failed(start, info.error());
    return end_;
  }
  start.info = *info;
  if (start.info.IsLink() && links_ != LinkRule::kNever && !Follow(start, visitor)) {
    return end_;
  }
  Visit(start, visitor);
  return end_;
}

// Keeps the first reason for ending: the state is asked only while `end_` is still kDone.
bool TreeWalk::GoesOn() {
  if (end_ == WalkEnd::kDone && context_.state.CommandEnds()) {
    end_ = WalkEnd::kStopped;
  }
  return end_ == WalkEnd::kDone;
}

bool TreeWalk::Follow(WalkEntry& entry, const WalkVisitor& visitor) {
  Result<std::string> target = ResolveLinks(context_.tree, entry.path, /*followLast=*/true);
  // With no target this looks up the link itself, only so that `info` has a value; the target's
  // error is the one used below.
  Result<FileInfo> info = LookUp(context_.tree, target.value_or(entry.path));
  if (!target || !info) {
    const Error& error = target ? info.error() : target.error();
    if (error.Is(ErrNoSuchFile())) {
      return true;  // a link to nothing is met as the link itself, as find -L shows it
    }
    visitor.failed(entry, error);
    return false;
  }
  entry.path = *target;
  entry.info = *info;
  entry.followed = true;
  return true;
}

void TreeWalk::Visit(WalkEntry& entry, const WalkVisitor& visitor) {
  if (!GoesOn()) {
    return;
  }
  if (++names_ > kMaxWalkNames) {
    (void)Complain(context_, command_, "stopped after " + std::to_string(kMaxWalkNames) + " names");
    end_ = WalkEnd::kBounded;
    return;
  }
  if (entry.info.IsFolder()) {
    // Paths have followed links resolved, so a link in /a/b that leads to /a compares equal to the
    // ancestor /a.
    const auto same = std::ranges::find_if(
        ancestors_, [&](const WalkEntry* ancestor) { return ancestor->path == entry.path; });
    if (same != ancestors_.end()) {
      visitor.loop(entry, **same);
      return;
    }
  }
  const WalkStep step = visitor.visit(entry);
  if (step == WalkStep::kStop) {
    end_ = WalkEnd::kStopped;
    return;
  }
  // With a limit of 1, the start point (depth 0) is listed and its children (depth 1) are visited
  // but not entered.
  if (step == WalkStep::kEnter && entry.info.IsFolder() && entry.depth < maxDepth_) {
    Descend(entry, visitor);
  }
  // Also runs for a folder that was skipped, too deep or impossible to list, but not once the walk
  // has ended.
  if (entry.info.IsFolder() && visitor.leave && end_ == WalkEnd::kDone) {
    visitor.leave(entry);
  }
}

void TreeWalk::Descend(const WalkEntry& entry, const WalkVisitor& visitor) {
  Result<std::vector<NamedInfo>> entries = ListFolder(context_.tree, entry.path);
  if (!entries) {
    visitor.failed(entry, entries.error());
    return;
  }
  // Measured before the loop moves each `info` out, so that the same figure is subtracted at the
  // end.
  const size_t held = HeldBy(*entries);
  if (heldBytes_ + held > context_.state.maxLineBytes) {
    (void)Complain(context_, command_, "memory exhausted");
    end_ = WalkEnd::kBounded;
    return;
  }
  heldBytes_ += held;
  // The pointer is to an entry in a caller's frame, which outlives this call; the pop below must
  // match it.
  ancestors_.push_back(&entry);
  for (NamedInfo& named : *entries) {
    // Leaves the loop rather than the function, so the pop and the subtraction still happen.
    if (!GoesOn()) {
      break;
    }
    WalkEntry child{Below(entry.shown, named.name), Below(entry.path, named.name),
                    std::move(named.info), entry.depth + 1};
    if (child.info.IsLink() && links_ == LinkRule::kAlways && !Follow(child, visitor)) {
      continue;
    }
    Visit(child, visitor);
  }
  ancestors_.pop_back();
  heldBytes_ -= held;
}

}  // namespace mfs
