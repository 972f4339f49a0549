#include "filestore/daemon_answer.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/log.h"
#include "filestore/filestore.h"
#include "filestore/http_fields.h"

namespace mfs {

namespace {

Error CommandError(std::string_view command, std::string_view message, long long code) {
  std::string text(command);
  text += ": ";
  if (code != 0) {
    text += std::to_string(code);
    text += ": ";
  }
  text += message;
  return Error(std::move(text));
}

struct DecodedError {
  std::string message;
  long long code = 0;
};

// Member names match without regard to case; a member of the wrong type is skipped.
DecodedError DecodeJsonError(long status, const std::string& body) {
  DecodedError decoded;
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  const auto warn = [&](std::string_view cause) {
    Warn("ipfs rpc: cannot decode the JSON body of a " + std::to_string(status) +
         " answer: " + std::string(cause));
  };
  if (json.is_discarded() || !json.is_object()) {
    warn(json.is_discarded() ? "not valid JSON" : "not a JSON object");
    return decoded;
  }
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) {
      continue;
    }
    if (EqualsIgnoringCase(key, "Message")) {
      if (value.is_string()) {
        decoded.message = value.get<std::string>();
      } else {
        warn("member " + Quote(key) + " is not a string");
      }
    } else if (EqualsIgnoringCase(key, "Code")) {
      if (value.is_number_integer()) {
        decoded.code = value.get<long long>();
      } else {
        warn("member " + Quote(key) + " is not an integer");
      }
    }
  }
  return decoded;
}

}  // namespace

Error ErrorFromAnswer(std::string_view command, long status, std::string_view contentType,
                      const std::string& body) {
  if (status == 404) {
    return CommandError(command, "command not found", 0);
  }
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  if (type == "text/plain") {
    return CommandError(command, body, 0);
  }
  if (type == "application/json") {
    const DecodedError decoded = DecodeJsonError(status, body);
    return CommandError(command, decoded.message, decoded.code);
  }
  Warn("ipfs rpc: a " + std::to_string(status) + " answer of unexpected content type " +
       Quote(type));
  return CommandError(command, "unexpected content type " + Quote(type) + ": " + Quote(body), 0);
}

Error DecodeErrorAnswer(std::string_view command, HttpCall& call) {
  std::string body;
  if (Status read = call.ReadRest(&body); !read) {
    Warn("ipfs rpc: cannot read the body of a " + std::to_string(call.status()) +
         " answer: " + read.error().Message());
  }
  (void)call.Close();
  return ErrorFromAnswer(command, call.status(), call.Header("Content-Type"), body);
}

Status StreamFailure(std::string_view command, const HttpCall& call, std::string_view body) {
  std::string failure = call.Trailer("X-Stream-Error");
  if (failure.empty()) {
    return {};
  }
  while (!body.empty()) {
    const size_t end = std::min(body.find('\n'), body.size());
    const auto line = nlohmann::json::parse(body.substr(0, end), nullptr, false);
    if (line.is_string()) {
      failure += ": " + line.get<std::string>();
    }
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  return Fail(CommandError(command, failure, 0));
}

}  // namespace mfs
