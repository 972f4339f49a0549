// The session's memory budget: its variables and positional parameters, the copies of them that
// running subshells, substitutions and pipeline stages keep to restore afterwards, and the
// texts being expanded all fit in SessionBounds::memoryBytes; past it the command fails.
#include <algorithm>
#include <string>
#include <utility>

#include "script/eval.h"

namespace mfs::script {
namespace {

// What a map entry or a string costs beyond its characters, roughly.
constexpr size_t kEntryOverhead = 64;

}  // namespace

Result<Evaluator::HeldCopy> Evaluator::HeldCopy::Make(Evaluator& evaluator) {
  const size_t bytes = evaluator.StateBytes();
  if (auto fits = evaluator.WithinBudget(bytes); !fits) {
    return Fail(fits.error());
  }
  return HeldCopy(evaluator, bytes);
}

Evaluator::HeldCopy::HeldCopy(Evaluator& evaluator, size_t bytes)
    : evaluator_(evaluator), bytes_(bytes) {
  evaluator_.shared_->held += bytes_;
}

Evaluator::HeldCopy::HeldCopy(HeldCopy&& other) noexcept
    : evaluator_(other.evaluator_), bytes_(std::exchange(other.bytes_, 0)) {}

Evaluator::HeldCopy::~HeldCopy() {
  evaluator_.shared_->held -= bytes_;
}

size_t Evaluator::StateBytes() const {
  size_t bytes = state_.cwd.size();
  for (const auto& [name, value] : state_.variables) {
    bytes += name.size() + value.size() + kEntryOverhead;
  }
  for (const std::string& word : positional_) {
    bytes += word.size() + kEntryOverhead;
  }
  return bytes;
}

Status Evaluator::WithinBudget(size_t more) const {
  const size_t used = StateBytes() + shared_->held;
  if (more > bounds_.memoryBytes || used > bounds_.memoryBytes - more) {
    return Fail("out of memory: the session may hold " + std::to_string(bounds_.memoryBytes) +
                " bytes of variables and their copies (--session-memory)");
  }
  return {};
}

}  // namespace mfs::script
