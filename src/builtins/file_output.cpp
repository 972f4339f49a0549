#include "builtins/file_output.h"

#include "builtins/failure_messages.h"
#include "builtins/system_names.h"
#include "filetree/links.h"
#include "filetree/permissions.h"

namespace mfs {
namespace {

// An upload to one of the command's own outputs, or to nowhere.
class StreamUpload : public Upload {
 public:
  explicit StreamUpload(Output* out) : out_(out) {}
  Status Write(std::string_view bytes) override {
    return out_ == nullptr ? Status{} : out_->Write(bytes);
  }
  Status Finish(std::optional<int64_t>) override { return {}; }
  void Abort() override {}

 private:
  Output* out_;
};

}  // namespace

Result<std::unique_ptr<Upload>> OpenOutputFile(BuiltinContext& context, const std::string& name,
                                               bool append) {
  const std::string path = Resolve(context, name);
  switch (ClassifySystemName(path)) {
    case SystemName::kNone:
      break;
    case SystemName::kNullDevice:
      return std::make_unique<StreamUpload>(nullptr);
    case SystemName::kStandardStream:
      return std::make_unique<StreamUpload>(StandardStreamOf(path) == 2 ? &context.io.err
                                                                        : &context.io.out);
    case SystemName::kProgramFolder:
    case SystemName::kSystemFolder:
    case SystemName::kTempFolder:
      return Fail(ErrIsAFolder());
    case SystemName::kProgram:
    case SystemName::kAbsent:
      return Fail(ErrPermissionDenied());
  }
  Result<Entry> entry = context.tree.Stat(path);
  if (entry && entry->IsLink()) {
    Result<std::string> target = ResolveLinks(context.tree, path, /*followLast=*/true);
    entry = target ? context.tree.Stat(*target) : Result<Entry>(Fail(target.error()));
  }
  if (entry && entry->IsFolder()) {
    return Fail(ErrIsAFolder());
  }
  if (entry && !tree::OwnerMay(entry->Mode, tree::Access::kWrite)) {
    return Fail(ErrPermissionDenied());
  }
  if (!entry && !entry.error().Is(ErrNoSuchFile())) {
    return Fail(entry.error());
  }
  // The store would make missing folders on the way; open(2) does not.
  if (const std::string parent = NormalizePath(path, ".."); parent != "/") {
    Result<std::string> folderPath = ResolveLinks(context.tree, parent, /*followLast=*/true);
    Result<Entry> folder =
        folderPath ? context.tree.Stat(*folderPath) : Result<Entry>(Fail(folderPath.error()));
    if (!folder) {
      return Fail(folder.error());
    }
    if (!folder->IsFolder()) {
      return Fail(ErrNotAFolder());
    }
  }
  WriteOptions options;
  if (append) {
    options.truncate = false;
    options.offset = entry ? entry->Size : 0;
  }
  return StartUpload(context.tree, path, options, !append);
}

bool SaveFile(BuiltinContext& context, std::string_view tool, const std::string& name,
              std::string_view text) {
  Result<std::unique_ptr<Upload>> upload = OpenOutputFile(context, name, false);
  Status saved = upload ? (*upload)->Write(text) : Status(Fail(upload.error()));
  if (saved) {
    saved = (*upload)->Finish(std::nullopt);
  }
  if (!saved) {
    if (upload) {
      (*upload)->Abort();
    }
    ReportFailure(context, tool, "", name, saved.error());
    return false;
  }
  return true;
}

}  // namespace mfs
