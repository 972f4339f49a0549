/*
 * Expands a pattern by walking its segments from left to right with a list of candidates that
 * starts at the root or at `cwd`. A literal segment is appended to the candidates without looking
 * at the tree, while a wildcard segment replaces them with the matching entries of their folders.
 * Names ending in a literal are therefore looked up in a last pass, before sorting. An empty list
 * is a success that means no match; too many matches are an error.
 */
#include "script/glob.h"

#include <fnmatch.h>

#include <algorithm>

#include "builtins/file_info.h"
#include "filestore/normalize_path.h"

namespace mfs::script {
namespace {

// The segments of a pattern between slashes (empty ones dropped), and whether it starts at "/".
std::vector<std::string> Segments(std::string_view pattern) {
  std::vector<std::string> segments;
  size_t start = 0;
  // "/a//b/" gives "a" and "b". The leading and trailing slashes leave no trace here, so
  // ExpandPathname tests the pattern itself for both.
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) {
      slash = pattern.size();
    }
    if (slash > start) {
      segments.emplace_back(pattern.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return segments;
}

// The segment with its escaping backslashes removed.
std::string Unescaped(std::string_view segment) {
  std::string text;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '\\' && i + 1 < segment.size()) {
      ++i;
    }
    text += segment[i];
  }
  return text;
}

// A name as the word shows it: below `shown` ("" for the folder the word started in).
std::string Joined(const std::string& shown, const std::string& name) {
  // The root is shown as "/", so adding another slash would turn "/etc" into "//etc".
  if (shown.empty()) {
    return name;
  }
  return shown.back() == '/' ? shown + name : shown + "/" + name;
}

struct Candidate {
  std::string shown;  // as the expanded word will read
  std::string path;   // absolute, for the tree
};

}  // namespace

bool HasGlobCharacters(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '*' || pattern[i] == '?') {
      // The search starts at i + 2 because a ] right after [ is a member of the set, not its end:
      // "[]" is ordinary text, "[]a]" is a wildcard.
      return true;
    } else if (pattern[i] == '[' && pattern.find(']', i + 2) != std::string_view::npos) {
      return true;  // a bracket without its end is an ordinary character ("[" the command)
    }
  }
  return false;
}

Result<std::vector<std::string>> ExpandPathname(FileTree& tree, const std::string& cwd,
                                                std::string_view pattern) {
  const bool absolute = pattern.starts_with('/');
  std::vector<Candidate> candidates{{absolute ? "/" : "", absolute ? "/" : cwd}};
  const std::vector<std::string> segments = Segments(pattern);
  for (size_t i = 0; i < segments.size() && !candidates.empty(); ++i) {
    const std::string& segment = segments[i];
    std::vector<Candidate> next;
    // Tested again for the segment alone: "[a/b]" as a whole counts as a wildcard, but "[a" and
    // "b]" are both literal.
    if (!HasGlobCharacters(segment)) {
      const std::string name = Unescaped(segment);
      for (const Candidate& candidate : candidates) {
        next.push_back({Joined(candidate.shown, name), NormalizePath(candidate.path, name)});
      }
      candidates = std::move(next);
      continue;
    }
    for (const Candidate& candidate : candidates) {
      Result<std::vector<NamedInfo>> entries = ListFolder(tree, candidate.path);
      if (!entries) {
        continue;  // not a folder, or gone: no names below it
      }
      const bool last = i + 1 == segments.size();
      for (const NamedInfo& entry : *entries) {
        // The segment goes to fnmatch still escaped, since fnmatch itself reads a backslash as
        // quoting. Before the last segment only folders can lead further.
        if ((!last && !entry.info.IsFolder()) ||
            fnmatch(segment.c_str(), entry.name.c_str(), FNM_PERIOD) != 0) {
          continue;
        }
        if (next.size() == kMaxGlobMatches) {
          return Fail(std::string(pattern) + ": more than " + std::to_string(kMaxGlobMatches) +
                      " names match");
        }
        next.push_back(
            {Joined(candidate.shown, entry.name), NormalizePath(candidate.path, entry.name)});
      }
    }
    candidates = std::move(next);
  }
  std::vector<std::string> names;
  const bool endsWithLiteral = !segments.empty() && !HasGlobCharacters(segments.back());
  for (Candidate& candidate : candidates) {
    if (endsWithLiteral && !LookUp(tree, candidate.path)) {
      continue;
    }
    if (pattern.ends_with('/')) {
      Result<FileInfo> info = LookUp(tree, candidate.path);
      if (!info || !info->IsFolder()) {
        continue;
      }
      candidate.shown += candidate.shown.ends_with('/') ? "" : "/";
    }
    names.push_back(std::move(candidate.shown));
  }
  // Sorting whole names matters: "a.b/x" comes before "a/x", although folder "a" sorts before
  // "a.b".
  std::ranges::sort(names);
  return names;
}

}  // namespace mfs::script
