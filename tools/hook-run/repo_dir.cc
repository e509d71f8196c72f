/*
 * Loads a directory tree of repositories, branches and objects into a fake server in two passes.
 * The first walks the tree and reads it into nested maps, returning at the first entry it cannot
 * accept. The second fills the server from those maps, repository by repository, ending each
 * branch with a commit. One byte count runs across the whole load, so the size limit applies to
 * the tree and not to a single repository.
 */
#include "tools/hook-run/repo_dir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vexmor::hookrun {
namespace {

namespace fs = std::filesystem;

// The entries of a directory, in name order; a directory that cannot be listed is an error.
Result<std::vector<fs::directory_entry>> Entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::directory_entry> entries;
  // Testing ec first lets a failed open and a failed step both leave the loop for the one check
  // below, without exceptions.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(errors::Errorf("repo dir: list {}: {}", dir.string(), ec.message()));
  // Directory iteration has no set order; sorting makes the first error reported the same from run
  // to run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return entries;
}

// Succeeds only if the file still has exactly the given size. With size 18, a file cut to 17 bytes
// fails the read, and one grown to 19 leaves a byte for peek to find. This keeps the caller's byte
// count true.
Result<std::string> ReadWhole(const fs::path& file, uintmax_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string content(static_cast<size_t>(size), '\0');
  if (!in || !in.read(content.data(), static_cast<std::streamsize>(size)) ||
      in.peek() != std::char_traits<char>::eof()) {
    return Fail(errors::Errorf("repo dir: read {}: failed or changed while read", file.string()));
  }
  return content;
}

// The objects below a branch's directory, keyed by their path with "/" between its parts.
struct Loader {
  uintmax_t total = 0;

  // Recurses with root fixed while dir descends, so keys stay relative to the branch. After an
  // error, out may be partly filled.
  Error Objects(const fs::path& root, const fs::path& dir, std::map<std::string, std::string>& out) {
    auto entries = Entries(dir);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) {
      std::error_code ec;
      const fs::file_status status = entry.status(ec);  // a link counts as what it points to
      if (ec) return errors::Errorf("repo dir: {}: {}", entry.path().string(), ec.message());
      if (fs::is_directory(status)) {
        // Following such a link could lead back to a parent and recurse without end. Links to
        // regular files are read like files.
        if (entry.is_symlink()) return errors::Errorf("repo dir: {}: a link to a directory", entry.path().string());
        if (Error err = Objects(root, entry.path(), out)) return err;
        continue;
      }
      if (!fs::is_regular_file(status)) {
        return errors::Errorf("repo dir: {}: neither a directory nor a regular file", entry.path().string());
      }
      const uintmax_t size = entry.file_size(ec);
      if (ec) return errors::Errorf("repo dir: {}: {}", entry.path().string(), ec.message());
      // total never exceeds the limit, so the subtraction cannot wrap, whereas total + size could.
      // With a limit of 100 and 90 used, 10 more bytes fit and 11 are refused, before any memory
      // is set aside for them.
      if (size > kMaxRepoDirBytes - total) {
        return errors::Errorf("repo dir: objects hold more than {} bytes", kMaxRepoDirBytes);
      }
      total += size;
      auto content = ReadWhole(entry.path(), size);
      if (!content) return content.error();
      out.emplace(entry.path().lexically_relative(root).generic_string(), std::move(*content));
    }
    return {};
  }
};

}  // namespace

Error LoadRepoDir(const std::string& dir, test::fakevexmor::FakeVexmor& fake) {
  // Everything is read before the fake is touched: a directory that fails serves nothing.
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> repos;  // repo, branch, path
  Loader loader;
  auto repo_entries = Entries(dir);
  if (!repo_entries) return repo_entries.error();
  for (const auto& repo : *repo_entries) {
    if (!repo.is_directory()) return errors::Errorf("repo dir: {}: not a repository directory", repo.path().string());
    auto& branches = repos[repo.path().filename().string()];
    auto branch_entries = Entries(repo.path());
    if (!branch_entries) return branch_entries.error();
    for (const auto& branch : *branch_entries) {
      if (!branch.is_directory()) return errors::Errorf("repo dir: {}: not a branch directory", branch.path().string());
      // Creates the entry even if the directory holds no files, so an empty branch still counts as
      // a branch below.
      auto& objects = branches[branch.path().filename().string()];
      if (Error err = loader.Objects(branch.path(), branch.path(), objects)) return err;
    }
    if (branches.empty()) return errors::Errorf("repo dir: {}: a repository without branches", repo.path().string());
  }
  if (repos.empty()) return errors::Errorf("repo dir: {}: no repositories", dir);

  const auto mtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto& [repo, branches] : repos) {
    // The map is ordered and was checked to be non-empty, so without main the first name wins: dev
    // out of dev and qa.
    const std::string default_branch = branches.contains("main") ? "main" : branches.begin()->first;
    const std::string initial =
        fake.AddRepository(repo, "local://" + (fs::absolute(dir) / repo).generic_string(), default_branch);
    for (auto& [branch, objects] : branches) {
      // Other branches start from the id returned before any object was put, not from the default
      // branch's loaded objects.
      if (branch != default_branch) fake.SetBranch(repo, branch, initial);
      for (auto& [path, content] : objects) {
        test::fakevexmor::ObjectData object;
        object.physical_address = "local://" + (fs::absolute(dir) / repo / branch / path).generic_string();
        // Checksum and size are taken before content is moved away below.
        object.checksum = fmt::format("{:016x}", std::hash<std::string>{}(content));
        object.size = static_cast<int64_t>(content.size());
        object.mtime = mtime;
        object.content = std::move(content);
        fake.PutObject(repo, branch, path, std::move(object));
      }
      fake.Commit(repo, branch, "loaded from " + dir);
    }
  }
  return {};
}

}  // namespace vexmor::hookrun
