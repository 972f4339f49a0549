/*
 * Makes errors as immutable nodes behind shared pointers, so copying an Error shares its node
 * instead of its text. The factories compose the full message at once and fill in just the parts
 * that apply: cause, errno or type. The queries then walk from a node to its cause and stop at the
 * first match.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace mfs {

// An errnum of 0 and an empty type mark a node that has none.
struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  int errnum = 0;
  std::string type;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, 0, {}})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

// The cause's errno and type stay in its own node: Errno() of the wrapper gives 0, while IsErrno
// and IsType still find them through the chain.
Error Error::Wrap(std::string_view outer, const Error& cause) {
  std::string message(outer);
  message += ": ";
  message += cause.Message();
  return Error(std::make_shared<const Node>(Node{std::move(message), cause, 0, {}}));
}

Error Error::FromErrno(std::string_view context, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string message(context);
  if (!message.empty()) {
    message += ": ";
  }
  message += reason;
  return Error(std::make_shared<const Node>(Node{std::move(message), std::nullopt, errnum, {}}));
}

Error Error::Typed(std::string_view type, std::string message, std::optional<Error> cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(cause), 0, std::string(type)}));
}

const std::string& Error::Message() const {
  return node_->message;
}
std::optional<Error> Error::Cause() const {
  return node_->cause;
}
int Error::Errno() const {
  return node_->errnum;
}

bool Error::AnyInChain(const std::function<bool(const Node&)>& match) const {
  // The raw pointers stay valid during the walk because this error holds the first node and each
  // node holds its cause.
  for (const Error* e = this; e != nullptr; e = e->node_->cause ? &*e->node_->cause : nullptr) {
    if (match(*e->node_)) {
      return true;
    }
  }
  return false;
}

// Compares node addresses, not texts: copies of an error match, but two errors made from the same
// message do not.
bool Error::Is(const Error& target) const {
  return AnyInChain([&](const Node& node) { return &node == target.node_.get(); });
}

bool Error::IsErrno(int errnum) const {
  return AnyInChain([&](const Node& node) { return node.errnum == errnum; });
}

bool Error::IsType(std::string_view type) const {
  return AnyInChain([&](const Node& node) { return node.type == type; });
}

const Error& ErrEOF() {
  // The static keeps one node for the whole process, which is what lets Is(ErrEOF()) recognise it.
  static const Error eof("EOF");
  return eof;
}

}  // namespace mfs
