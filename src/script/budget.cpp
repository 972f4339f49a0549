// The session's memory budget: the variables and positional parameters of every state alive in
// it (the session's own, the copies that running subshells and substitutions keep to restore
// afterwards, each pipeline stage's) and the texts being expanded all fit in
// SessionBounds::memoryBytes; past it the command fails. Copies share their values
// (SharedText) and their positional parameters, so a value counts once however many states
// hold it, and nesting costs the names of the variables only.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "script/eval.h"

namespace mfs::script {
namespace {

// What a map entry or a string costs beyond its characters, roughly.
constexpr size_t kEntryOverhead = 64;

template <typename T>
void EraseOne(std::vector<T>& items, const T& item) {
  const auto found = std::find(items.rbegin(), items.rend(), item);
  if (found != items.rend()) {
    items.erase(std::next(found).base());
  }
}

}  // namespace

Evaluator::HeldCopy::HeldCopy(Evaluator& evaluator, const ShellState& state,
                              const std::shared_ptr<const Words>& positional)
    : evaluator_(evaluator), state_(state), positional_(positional) {
  evaluator_.Count(state_, positional_);
}

Evaluator::HeldCopy::~HeldCopy() {
  evaluator_.Uncount(state_, positional_);
}

void Evaluator::Count(const ShellState& state, const std::shared_ptr<const Words>& positional) {
  shared_->states.push_back(&state);
  shared_->positionals.push_back(&positional);
}

void Evaluator::Uncount(const ShellState& state, const std::shared_ptr<const Words>& positional) {
  EraseOne(shared_->states, &state);
  EraseOne(shared_->positionals, &positional);
}

size_t Evaluator::StateBytes() const {
  std::unordered_set<const void*> counted;
  size_t bytes = 0;
  for (const ShellState* state : shared_->states) {
    bytes += state->cwd.size();
    for (const auto& [name, value] : state->variables) {
      bytes += name.size() + kEntryOverhead;
      if (counted.insert(value.Identity()).second) {
        bytes += value.size();
      }
    }
  }
  for (const std::shared_ptr<const Words>* positional : shared_->positionals) {
    if (counted.insert(positional->get()).second) {
      for (const std::string& word : **positional) {
        bytes += word.size() + kEntryOverhead;
      }
    }
  }
  return bytes;
}

Status Evaluator::WithinBudget(size_t more) const {
  const size_t used = StateBytes();
  if (more > bounds_.memoryBytes || used > bounds_.memoryBytes - more) {
    return Fail("out of memory: the session may hold " + std::to_string(bounds_.memoryBytes) +
                " bytes of variables and their copies (--session-memory)");
  }
  return {};
}

}  // namespace mfs::script
