// The answers to a session's command lines: dispatch on the first word to a fixed answer.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "filestore.h"
#include "shell.h"

namespace mfs {

class CommandHandler {
 public:
  // NewCommandHandler: keeps the two references; the session owns both.
  CommandHandler(Shell& shell, Filestore& filestore);
  Status Handle(const Command& comm);

 private:
  Shell& shell_;
  Filestore& filestore_;
};

// Applies a PS1 assignment found among all words of the command line to the Shell's prompt.
void ApplyEnvIfPresent(Shell& shell, const Command& comm);
// Name → value for every word holding "=", later words winning.
std::map<std::string, std::string> AssignmentsToMap(std::span<const std::string> args);

}  // namespace mfs
