// What the built-ins share: writing to their outputs, reading their inputs, the escapes and modes
// they parse, and resolving the names they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "builtins/builtins.h"

namespace mfs {

using Args = std::span<const std::string>;

// Writes to the command's standard output or error; false once that output is gone.
bool PrintOut(BuiltinContext& context, std::string_view text);
bool PrintErr(BuiltinContext& context, std::string_view text);

// "NAME: MESSAGE\n" on the standard error, and `status` back.
int Complain(BuiltinContext& context, std::string_view name, std::string_view message,
             int status = 1);

// The character that a backslash and `letter` stand for in echo, printf and tr (\n, \t, \\ ...);
// 0 when the pair is no such escape.
char LetterEscape(char letter);
// The byte that up to three octal digits at the start of `text` give, and how many digits there
// were (0 when `text` starts with none).
std::pair<char, size_t> OctalEscape(std::string_view text);

// A mode given in octal ("644", "0755"); nullopt for any other text.
std::optional<uint32_t> OctalMode(std::string_view text);

// The value of a variable of the session, "" when it is unset.
std::string Variable(const BuiltinContext& context, const std::string& name);

// The tree path of `name` seen from the session's working folder.
std::string Resolve(const BuiltinContext& context, std::string_view name);

// Fails with ErrPermissionDenied when the tree's file at `path` (a link's target) keeps its bytes
// from the session's user (filetree/permissions.h).
Status CheckReadable(BuiltinContext& context, const std::string& path);
// The same for a file that a command writes in place, through a link to its target: missing
// files and folders are left to the write itself.
Status CheckWritable(BuiltinContext& context, const std::string& path);

// The stream of a file for cat, base64 and the text tools: the command's input for "-", nothing
// for /dev/null, else the tree's file. The error is the tree's (ErrIsAFolder etc.), or
// CheckReadable's.
Result<std::unique_ptr<Reader>> OpenInput(BuiltinContext& context, const std::string& name);

// Calls `consume` with every chunk of `in` up to its end; false when reading failed (the error
// goes to `failure`) or `consume` returned false.
bool ForEachChunk(Reader& in, const std::function<bool(std::string_view)>& consume,
                  std::optional<Error>* failure = nullptr);

// The file operands of a text tool: its input when there are none.
std::vector<std::string> InputNames(Args operands);

// An input with nothing in it.
class EmptyReader : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(ErrEOF()); }
};

}  // namespace mfs
