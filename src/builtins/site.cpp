// site: the site's publishing as the operator reads it in a session (status, a publish now, the
// kept versions).
#include "publish/site.h"

#include <cstdio>
#include <string>

#include "builtins/command_io.h"
#include "builtins/commands.h"
#include "publish/history.h"

namespace mfs {
namespace {

constexpr std::string_view kUsage = "usage: site [status | publish | versions]";

std::string StatusText(const publish::Site& site) {
  const publish::SiteState state = site.State();
  const Result<std::string> root = site.CurrentRoot();
  std::string text =
      "root:      " + (root ? "/ipfs/" + *root : "unknown (" + root.error().Message() + ")") + "\n";
  text += state.name.empty() ? "name:      none, " + state.notPublishing + "\n"
                             : "name:      /ipns/" + state.name + "\n";
  text += "published: " +
          (state.published.empty()
               ? std::string("never")
               : "/ipfs/" + state.published + " at " + publish::VersionName(*state.publishedAt)) +
          "\n";
  text += std::string("pending:   ") + (state.pending ? "yes" : "no") + "\n";
  if (!state.lastFailure.empty()) {
    text += "failing:   " + state.lastFailure + "\n";
  }
  return text;
}

int PublishNow(BuiltinContext& context, publish::Site& site) {
  if (Status published = site.PublishNow(); !published) {
    return Complain(context, "site", published.error().Message());
  }
  const publish::SiteState state = site.State();
  if (state.name.empty()) {
    return PrintOut(context,
                    "kept /ipfs/" + state.root + "; not published: " + state.notPublishing + "\n")
               ? 0
               : 1;
  }
  return PrintOut(context, "published /ipns/" + state.name + " -> /ipfs/" + state.published + "\n")
             ? 0
             : 1;
}

int ListVersions(BuiltinContext& context, const publish::Site& site) {
  Result<std::vector<publish::VersionSize>> versions = site.Versions();
  if (!versions) {
    return Complain(context, "site", versions.error().Message());
  }
  std::string text;
  for (const publish::VersionSize& version : *versions) {
    const std::string bytes = version.bytes ? std::to_string(*version.bytes) : "?";
    text += version.name + "  " + std::string(bytes.size() < 12 ? 12 - bytes.size() : 0, ' ') +
            bytes + "  /ipfs/" + version.hash + "\n";
  }
  return PrintOut(context, text) ? 0 : 1;
}

}  // namespace

int Site(BuiltinContext& context, Args argv) {
  publish::Site* site = publish::ServedSite();
  if (site == nullptr) {
    return Complain(context, "site",
                    "the server keeps no versions and publishes nothing "
                    "(start it with --publish KEY or --versions)");
  }
  const std::string_view what = argv.size() > 1 ? std::string_view(argv[1]) : "status";
  if (argv.size() > 2) {
    return Complain(context, "site", kUsage, 2);
  }
  if (what == "status") {
    return PrintOut(context, StatusText(*site)) ? 0 : 1;
  }
  if (what == "publish") {
    return PublishNow(context, *site);
  }
  if (what == "versions") {
    return ListVersions(context, *site);
  }
  return Complain(context, "site", kUsage, 2);
}

}  // namespace mfs
