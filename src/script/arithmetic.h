// Arithmetic expansion's expressions: signed 64-bit integers with the C operators the shell
// language keeps (no ++ or --), variables read and assigned by name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mfs::script {

struct ArithmeticVariables {
  // A variable's value; nullopt when it is not set (it counts as 0).
  std::function<std::optional<std::string>(const std::string& name)> get;
  std::function<Status(const std::string& name, std::string value)> set;
};

// The value of `expression`; an error with the shell's message for a malformed one, a division
// by zero or a variable whose value is no number.
Result<int64_t> EvaluateArithmetic(std::string_view expression,
                                   const ArithmeticVariables& variables);

}  // namespace mfs::script
