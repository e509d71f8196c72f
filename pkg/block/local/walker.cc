/*
 * Passes the regular files under a local directory to a callback in key order, using a saved
 * listing to make an interrupted walk resumable. Walk checks the URI, takes entries from a stored
 * listing or a fresh scan, skips those up to After, and hashes each file just before handing it
 * out. The position lives in mark_, which stays in place after an error so the caller can read it,
 * and is reset once a complete walk has deleted the listing. As mark_ has no lock, a Walker serves
 * one walk at a time.
 */
#include "pkg/block/local/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/block/digest.h"
#include "pkg/block/local/adapter.h"
#include "pkg/block/local/beneath.h"
#include "pkg/block/local/file.h"
#include "pkg/block/random.h"
#include "platform/fspath/fspath.h"

namespace vexmor::block::local {

using fspath::CleanPath;
using fspath::JoinPath;
using fspath::WithinDir;

namespace {

constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr size_t kIDLength = 21;

std::string NewListingID() {
  std::array<char, kIDLength> bytes;
  if (Error err = RandomBytes(bytes)) Panic(err.Message());
  std::string id;
  // The alphabet has 64 characters, so masking a byte picks each equally often. Byte 200 gives 200
  // & 63 = 8, which is 'I'.
  for (char b : bytes) id.push_back(kIDAlphabet[static_cast<unsigned char>(b) & 63]);
  return id;
}

Result<std::string> FileETag(const std::string& base, const std::string& path) {
  auto file = OpenBeneath(base, path, O_RDONLY);
  if (!file) return Fail(file.error());
  // The largest uint64_t serves as "no limit", so the digest covers the file to its end.
  FileReader reader(std::move(*file), path, 0, std::numeric_limits<uint64_t>::max());
  return HexDigestOf(reader, HashAlgorithm::kMD5);
}

}  // namespace

// cache_location_ is built from settings.Path because path_ is declared after it and is not yet
// initialized at that point.
Walker::Walker(const params::Local& settings)
    : import_hidden_(settings.ImportHidden),
      allowed_prefixes_(settings.AllowedExternalPrefixes),
      cache_location_(settings.Path.empty() ? std::string() : JoinPath({settings.Path, kCacheDirName})),
      path_(settings.Path) {
  mark_.HasMore = true;
}

std::unique_ptr<Walker> NewLocalWalker(const params::Local& settings) { return std::make_unique<Walker>(settings); }

Result<std::vector<ObjectStoreEntry>> Walker::ScanEntries(const std::string& dir, const std::string& after) const {
  std::vector<ObjectStoreEntry> entries;
  const std::string base = BaseFor(dir, path_, allowed_prefixes_);
  // Depth first, the directory itself first, names in lexical order; links are not followed, and
  // none on the way to the directory may lead out of its base.
  std::function<Error(const std::string&, std::string_view)> visit = [&](const std::string& p,
                                                                         std::string_view name) -> Error {
    // The directory walked may itself be reached through a link, as long as it stays in the base.
    auto st = p == dir ? StatBeneath(base, p) : LstatBeneath(base, p);
    if (!st) return st.error();
    const bool is_dir = S_ISDIR(st->st_mode);
    // Tested before descending, so a hidden directory drops its whole subtree. The name of the
    // walked directory counts as well: scanning "/data/.in" gives nothing unless hidden names are
    // imported.
    if (!import_hidden_ && name.starts_with('.')) return {};
    if (is_dir) {
      auto names = ReadDirBeneath(base, p);
      if (!names) return names.error();
      for (const auto& child : *names) {
        if (Error err = visit(JoinPath({p, child}), child)) return err;
      }
      return {};
    }
    // A first cut only: a file equal to after passes and is dropped later by Walk. Directories are
    // not compared, since files in them may still sort after it.
    if (p < after || !S_ISREG(st->st_mode)) return {};
    ObjectStoreEntry entry;
    entry.FullKey = p;
    // For dir "/data/in", the file "/data/in/a/x" gets "a/x". When dir itself names a file, the
    // key is empty.
    entry.RelativeKey = p.size() > dir.size() ? p.substr(dir == "/" ? 1 : dir.size() + 1) : std::string();
    entry.Address = "local://" + p;
    entry.Mtime = ModTime(*st);
    entry.Size = st->st_size;
    entries.push_back(std::move(entry));
    return {};
  };
  std::string_view name = dir;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (Error err = visit(dir, name)) return Fail(err);
  // Visiting order is not full-path order: directory "a" is visited before "a.txt", yet "a.txt"
  // sorts before "a/x" because '.' is less than '/'. Walk's binary search depends on this sort.
  std::sort(entries.begin(), entries.end(),
            [](const ObjectStoreEntry& a, const ObjectStoreEntry& b) { return a.FullKey < b.FullKey; });
  return entries;
}

std::optional<std::vector<ObjectStoreEntry>> Walker::LoadListing(const std::string& token) const {
  if (cache_location_.empty()) return std::nullopt;
  std::string cleaned = CleanPath(token);
  // Checked on the cleaned form, so a token using ".." to leave the cache directory is rejected,
  // as is the directory itself.
  if (!WithinDir(cleaned, cache_location_) || cleaned == cache_location_) return std::nullopt;
  auto file = OpenBeneath(path_, cleaned, O_RDONLY);
  if (!file) return std::nullopt;
  FileReader reader(std::move(*file), cleaned, 0, std::numeric_limits<uint64_t>::max());
  std::string text;
  if (!CopyTo(reader, [&](std::string_view bytes) -> Error {
        text.append(bytes);
        return {};
      })) {
    return std::nullopt;
  }
  try {
    // Malformed JSON and JSON of the wrong shape both throw and end as "no listing". The entries
    // keep their stored order, which StoreListing received sorted.
    return nlohmann::json::parse(text).get<std::vector<ObjectStoreEntry>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<std::string> Walker::StoreListing(const std::vector<ObjectStoreEntry>& entries) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(e);
  std::string text = list.dump();
  (void)MkdirAllBeneath(path_, cache_location_, 0755);
  std::string file_path = JoinPath({cache_location_, NewListingID() + "-import.json"});
  // A failed mkdir above is ignored because this open then fails and reports the problem. O_EXCL
  // refuses to reuse an existing name.
  auto file = OpenBeneath(path_, file_path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) return Fail(file.error());
  Error err = WriteAll(file->fd(), text, file_path);
  // The file is closed in either case, but a write error takes precedence over a close error.
  if (Error close_err = file->Close(file_path); !err) err = close_err;
  if (err) {
    (void)UnlinkBeneath(path_, file_path);
    return Fail(err);
  }
  return file_path;
}

Error Walker::Walk(const Context&, const URL& storage_uri, const WalkOptions& options, const Callback& fn) {
  if (storage_uri.scheme != "local") return ErrBadPattern;
  // A host becomes the first component without a leading slash, so the result is not absolute and
  // VerifyAbsPath gets to judge it.
  std::string dir = CleanPath(storage_uri.host + "/" + storage_uri.path);
  if (storage_uri.host.empty()) dir = CleanPath(storage_uri.path);
  if (Error err = VerifyAbsPath(dir, path_, allowed_prefixes_)) return err;

  std::vector<ObjectStoreEntry> entries;
  std::optional<std::vector<ObjectStoreEntry>> stored;
  // A token that cannot be used is not an error; the directory is scanned again instead.
  if (!options.ContinuationToken.empty()) stored = LoadListing(options.ContinuationToken);
  if (stored) {
    entries = std::move(*stored);
    mark_.ContinuationToken = CleanPath(options.ContinuationToken);
  } else {
    auto scanned = ScanEntries(dir, options.After);
    if (!scanned) return scanned.error();
    entries = std::move(*scanned);
    // With an empty root there is nowhere to keep a listing, so the mark carries no token.
    if (!cache_location_.empty()) {
      auto listing = StoreListing(entries);
      if (!listing) return listing.error();
      mark_.ContinuationToken = *listing;
    }
  }

  // Finds the first key greater than After, which leaves After itself out: After ".../a/x" starts
  // at ".../b", and an empty After starts at the beginning.
  auto first = std::upper_bound(entries.begin(), entries.end(), options.After,
                                [](const std::string& after, const ObjectStoreEntry& e) { return after < e.FullKey; });
  for (auto it = first; it != entries.end(); ++it) {
    // Hashed before LastKey moves, so a file that vanished since the scan fails the walk while the
    // mark still names the entry before it.
    auto etag = FileETag(BaseFor(it->FullKey, path_, allowed_prefixes_), it->FullKey);
    if (!etag) return etag.error();
    mark_.LastKey = it->FullKey;
    ObjectStoreEntry entry = *it;
    entry.ETag = *etag;
    if (Error err = fn(entry)) return err;
  }
  if (!mark_.ContinuationToken.empty()) {
    // If the removal fails, the mark is kept and still names the listing.
    if (Error err = UnlinkBeneath(path_, mark_.ContinuationToken)) return err;
  }
  mark_ = Mark{};
  return {};
}

}  // namespace vexmor::block::local
