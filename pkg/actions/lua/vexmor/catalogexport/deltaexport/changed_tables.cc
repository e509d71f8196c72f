/*
 * Works out which tables a diff between two refs touched, by comparing directories instead of
 * single files. fetchTablePaths resolves each descriptor name to a table path, collectChangedDirs
 * reduces the paged diff to a set of parent directories, and matchTablesToDirs joins those two
 * results in memory, without further requests. The functions share no state, and the two that read
 * from the client return either a complete result or an error.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/changed_tables.h"

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/descriptor.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/listing_page.h"
#include "platform/fspath/fspath.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

namespace {
constexpr int64_t kDiffPageSize = 1000;
}  // namespace

Result<tablePaths> fetchTablePaths(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                   std::string_view descriptors_dir, const std::vector<std::string>& names) {
  tablePaths paths;
  for (const auto& name : names) {
    auto descriptor = readTableDescriptor(client, repository, ref, descriptors_dir, name);
    if (!descriptor) return Fail(errors::Wrapf(descriptor.error(), "read descriptor {} at {}", name, ref));
    if (descriptor->Path.empty()) return Fail(Wrapw(ErrInvalidTableDescriptor, "{} at {} empty path", name, ref));
    // A name listed twice is read twice and keeps one entry, the later read replacing the earlier.
    paths.insert_or_assign(name, std::move(descriptor->Path));
  }
  return paths;
}

Result<changedDirs> collectChangedDirs(const vexmorClient& client, std::string_view repository, std::string_view ref,
                                       std::string_view compare_ref) {
  changedDirs changed;
  std::string after;
  for (;;) {
    auto answer = client.DiffRefs(repository, ref, compare_ref, after, kDiffPageSize);
    if (!answer || answer->status != 200) {
      // Code 0 in the message means no response arrived at all; otherwise it is the status that
      // was not 200.
      return Fail(Wrapw(ErrDiffRefs, "code={} err={}", answer ? answer->status : 0,
                        errors::Text(answer ? Error() : answer.error())));
    }
    auto page = decodeListingPage(answer->body);
    if (!page) return Fail(errors::Wrap(page.error(), "parse diff response"));
    // The set collapses files of one directory into a single entry, while entries still counts
    // every path.
    for (const auto& path : page->paths) changed.dirs.insert(parentDir(path));
    changed.entries += static_cast<int64_t>(page->paths.size());
    // Tested before the offset, so the last page may carry an empty next_offset. With has_more
    // set, an empty one fails even on the first page, because after starts out empty.
    if (!page->has_more) return changed;
    // A diff that does not move forward would never end.
    if (page->next_offset <= after) {
      return Fail(errors::Errorf("diff refs: next_offset {} does not advance", text::Quote(page->next_offset)));
    }
    after = std::move(page->next_offset);
  }
}

std::string parentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Keeping the slash in the cut lets "/x" become "/" and not "."; "a/b/c.parquet" is cut to
  // "a/b/" and cleaned to "a/b".
  return fspath::CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::vector<std::string> matchTablesToDirs(const std::vector<std::string>& names, const tablePaths& paths,
                                           const std::set<std::string, std::less<>>& dirs) {
  std::vector<std::string> matched;
  for (const auto& name : names) {
    const auto path = paths.find(name);
    if (path == paths.end()) continue;
    const std::string& table = path->second;
    // Directories below the table sort right after table + "/"; a sibling such as "<table>_v2"
    // sorts elsewhere and never matches.
    const std::string below = table + "/";
    // With table "t/a" and dirs {"t/a-x", "t/a/p=1"}, searching for "t/a/" skips "t/a-x", since
    // '-' sorts before '/', and lands on "t/a/p=1". The table's own directory has no trailing
    // slash, hence the separate contains test.
    const auto it = dirs.lower_bound(below);
    if (dirs.contains(table) || (it != dirs.end() && it->starts_with(below))) matched.push_back(name);
  }
  return matched;
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
