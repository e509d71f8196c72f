#include "deltorn/store/base_store.h"

#include <deque>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/path/path.h"
#include "deltorn/iter/lines.h"
#include "platform/context/context.h"

namespace deltorn::store {

namespace errors = vexmor::errors;
using vexmor::context::Background;

namespace {

// A commit line holds one action, and a metaData line the whole schema: thousands of columns, or
// the statistics of a wide file, run to megabytes. The bound only keeps a hostile file from
// taking all memory.
constexpr size_t kMaxLine = size_t{256} << 20;
constexpr int kPageSize = 500;

// Keys come from log content and callers: none may leave the log directory.
Error CheckKey(const std::string& key) { return internal::util::path::CheckRelative(key); }

class listingIter final : public iter::Iter<FileMeta> {
 public:
  listingIter(std::string start_path, std::string log_dir, blob::BucketPtr bucket)
      : startPath(std::move(start_path)), logDir(std::move(log_dir)), bucket(std::move(bucket)) {}
  Error Close() override { return {}; }
  Result<FileMeta> Next() override {
    for (;;) {
      while (!buffer.empty()) {
        blob::ListObject o = std::move(buffer.front());
        buffer.pop_front();
        if (o.Key >= startPath) return FileMeta(std::move(o.Key), o.ModTime, o.Size);
      }
      if (!pageToken) return vexmor::Fail(iter::ErrEOF);
      auto page = bucket->List(Background(), "", *pageToken, kPageSize);
      if (!page) return vexmor::Fail(page.error());
      pageToken = std::move(page->NextPageToken);
      buffer.assign(std::make_move_iterator(page->Objects.begin()), std::make_move_iterator(page->Objects.end()));
    }
  }

  const std::string startPath;
  const std::string logDir;
  const blob::BucketPtr bucket;
  std::optional<std::string> pageToken = std::string();  // none: no page left
  std::deque<blob::ListObject> buffer;
};

// Streams lines into a write and remembers whether the lines themselves failed, so such a failure
// is returned as it is rather than as a failure of the storage.
class LineStream final : public vexmor::block::Reader {
 public:
  explicit LineStream(iter::Iter<std::string>& lines) : inner_(lines, true) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    if (!n) failure = n.error();
    return n;
  }
  Error failure;

 private:
  iter::ReadCloser inner_;
};

}  // namespace

Error baseStore::Create(const std::string& key) {
  if (Error e = CheckKey(key)) return e;
  vexmor::block::StringReader empty(std::string{});
  return bucket->Write(Background(), key, empty, {});
}

Result<bool> baseStore::Exists(const std::string& key) {
  if (Error e = CheckKey(key)) return vexmor::Fail(e);
  return bucket->Exists(Background(), key);
}

Result<iter::IterPtr<FileMeta>> baseStore::ListFrom(const std::string& start_key) {
  return iter::IterPtr<FileMeta>(std::make_unique<listingIter>(start_key, logDir, bucket));
}

Result<iter::IterPtr<std::string>> baseStore::Read(const std::string& key) {
  if (Error e = CheckKey(key)) return vexmor::Fail(e);
  auto reader = bucket->NewReader(Background(), key);
  if (!reader) {
    // Callers test for ErrFileNotFound ("_last_checkpoint" is often missing); the storage's own
    // not-found identity stays.
    if (errors::Is(reader.error(), blob::ErrNotFound)) {
      return vexmor::Fail(errors::WithCauses(reader.error().Message(), {reader.error(), err::ErrFileNotFound}));
    }
    return vexmor::Fail(reader.error());
  }
  return iter::IterPtr<std::string>(std::make_unique<iter::LineReader>(*std::move(reader), kMaxLine));
}

Error baseStore::Write(const std::string& key, iter::IterPtr<std::string> lines, bool overwrite) {
  if (Error e = CheckKey(key)) return e;
  blob::WriterOptions options;
  if (!overwrite) options.BeforeWrite = beforeWriteFn;
  LineStream stream(*lines);
  Error written = bucket->Write(Background(), key, stream, options);
  if (stream.failure) return stream.failure;
  if (written) return writeErrorFn ? writeErrorFn(written, key) : written;
  return lines->Close();
}

Result<std::string> relativePath(std::string_view scheme, std::string_view base_path, std::string_view name) {
  const std::string url_prefix = std::string(scheme) + "://";
  std::string_view p;
  if (name.starts_with(url_prefix)) {
    p = name.substr(url_prefix.size());
  } else if (name.starts_with('/')) {
    p = name;
  } else {
    return std::string(name);
  }
  auto rel = internal::util::path::Rel(base_path, p);
  if (!rel) return vexmor::Fail(errors::Wrapf(rel.error(), "fail to resolve the relative path for {}", p));
  if (rel->starts_with("../")) {
    return vexmor::Fail(errors::Errorf("the path {} is not in the base path {}", p, base_path));
  }
  return rel;
}

std::string handleLogDirPath(std::string_view p) {
  std::string out(p.starts_with('/') ? p.substr(1) : p);
  if (out.ends_with("_delta_log/")) return out;
  if (out.ends_with("_delta_log")) return out + "/";
  if (out.ends_with('/')) return out + "_delta_log/";
  return out + "/_delta_log/";
}

Result<std::string> SchemeStore::ResolvePathOnPhysicalStore(const std::string& name) {
  const std::string& dir = options_.dir_url;
  if (!dir.empty()) {
    if (name == dir || name + "/" == dir) return std::string(".");
    if (name.starts_with(dir)) return name.substr(dir.size());
  }
  return relativePath(options_.scheme, options_.base_path, name);
}

// The log directory itself, named by its URL: it exists once its bucket is open (the local
// directory is made then; object stores have no directories).
Error SchemeStore::Create(const std::string& name) {
  auto key = ResolvePathOnPhysicalStore(name);
  if (!key) return key.error();
  if (*key == ".") return {};
  return s.Create(*key);
}

Result<bool> SchemeStore::Exists(const std::string& name) {
  auto key = ResolvePathOnPhysicalStore(name);
  if (!key) return vexmor::Fail(key.error());
  if (*key == ".") return true;
  return s.Exists(*key);
}

Result<iter::IterPtr<FileMeta>> SchemeStore::ListFrom(const std::string& name) {
  auto key = ResolvePathOnPhysicalStore(name);
  if (!key) return vexmor::Fail(key.error());
  return s.ListFrom(*key);
}

Result<iter::IterPtr<std::string>> SchemeStore::Read(const std::string& name) {
  auto key = ResolvePathOnPhysicalStore(name);
  if (!key) return vexmor::Fail(key.error());
  return s.Read(*key);
}

Error SchemeStore::Write(const std::string& name, iter::IterPtr<std::string> lines, bool overwrite) {
  if (!options_.check_then_write) {
    auto key = ResolvePathOnPhysicalStore(name);
    if (!key) return key.error();
    return s.Write(*key, std::move(lines), overwrite);
  }
  std::lock_guard lock(mu_);
  auto key = ResolvePathOnPhysicalStore(name);
  if (!key) return key.error();
  if (!overwrite) {
    auto exists = s.Exists(*key);
    if (!exists) return errors::Wrapf(exists.error(), "{}{}", options_.check_failure_text, *key);
    if (*exists) return err::Wrap(err::ErrFileAlreadyExists, *key);
  }
  return s.Write(*key, std::move(lines), overwrite);
}

}  // namespace deltorn::store
