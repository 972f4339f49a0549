// The base of the tests' fake trees: what a tree without links, named pipes or a store of its own
// does with those operations, named once, so that each fake says only what it counts or breaks.
#pragma once

#include <memory>
#include <string>

#include "filetree/filetree.h"
#include "filetree/held_bytes.h"
#include "filetree/rules.h"

namespace mfs::testing {

class PlainTree : public FileTree {
 public:
  bool MoveReplacesInOneStep(const std::string&) override { return true; }  // as in memory
  Status MakeLink(const std::string& path, const std::string&) override {
    return tree::LinksNotSupported(path);
  }
  Status Create(const std::string& path) override { return tree::CreateByWriting(*this, path); }
  Result<std::string> Store(const std::string&, Reader& contents) override {
    return tree::StoreInIdentifier(contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return tree::PlaceFromIdentifier(*this, id, path, options);
  }
  Status MakePipe(const std::string& path) override { return tree::PipesNotPermitted(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return tree::NoPipeAt(path);
  }
};

}  // namespace mfs::testing
