/*
 * Rewrites table and log locations as text: relative paths between two directories, bucket URLs
 * for log directories, and the relative and canonical forms of data file paths. Relative picks the
 * rule by the scheme of the base and hands file paths to unixRelative, which relies on Rel;
 * Canonicalize picks it by a store type the caller names. Nothing here touches the file system,
 * though ConvertToBlobURL reads environment variables for "s3".
 */
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/path/path.h"
#include "platform/fspath/fspath.h"
#include "platform/httpclient/url.h"

namespace deltorn::internal::util::path {

namespace errors = vexmor::errors;
namespace httpclient = vexmor::httpclient;

namespace {

// An empty input yields one empty segment, not zero, which is why Rel handles an empty or root
// path before calling this. The views point into the text passed in.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

vexmor::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = vexmor::fspath::CleanPath(base_path);
  const std::string target = vexmor::fspath::CleanPath(target_path);
  if (base == target) return std::string(".");
  // A base of "." has no segments to climb out of; left as it is, it would add a needless "..".
  if (base == ".") base.clear();
  const bool base_abs = base.starts_with('/');
  if (base_abs != target.starts_with('/')) {
    return vexmor::Fail(errors::Errorf("Rel: can't make {} relative to {}", target_path, base_path));
  }
  // base_abs serves as an offset of 0 or 1 that drops the leading slash. The segments are views
  // into base and target, so neither string may change from here on.
  std::vector<std::string_view> b =
      base.empty() || base == "/" ? std::vector<std::string_view>{} : Split(std::string_view(base).substr(base_abs));
  std::vector<std::string_view> t =
      target == "/" ? std::vector<std::string_view>{} : Split(std::string_view(target).substr(base_abs));
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) {
    // A ".." left in base after the common part stands for a directory whose name is unknown, so
    // there is no way to step back down into it.
    if (b[i] == "..") return vexmor::Fail(errors::Errorf("Rel: can't make {} relative to {}", target_path, base_path));
    // Each remaining base segment costs one step up. From "/a/b" to "/a/c" the common part is "a",
    // "b" gives "..", and the target's "c" completes "../c".
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

vexmor::Result<std::string> ConvertToBlobURL(std::string_view path) {
  auto url = httpclient::ParseURL(path);
  if (!url) return vexmor::Fail(url.error());
  if (!url->raw_query.empty() && url->scheme != "s3") {
    return vexmor::Fail(errors::New("path url cannot have query parameters!"));
  }
  // File URLs keep their path and return here, so they get neither a prefix nor the "s3" settings.
  if (url->scheme == "file") {
    url->raw_query = "create_dir=true&metadata=skip";
    return url->String();
  }
  std::map<std::string, std::string> params;  // ascending keys, as the standard encoding writes them
  auto unescaped = httpclient::Unescape(url->escaped_path);
  if (!unescaped) return vexmor::Fail(unescaped.error());
  if (const size_t slash = unescaped->find('/'); slash != std::string::npos) {
    params["prefix"] = unescaped->substr(slash + 1);
    url->escaped_path = httpclient::PathEscape(unescaped->substr(0, slash));
  }
  if (url->scheme == "s3") {
    const std::pair<const char*, const char*> kEnv[] = {{"endpoint", "AWS_ENDPOINT_URL"},
                                                        {"disableSSL", "AWS_DISABLE_SSL"},
                                                        {"s3ForcePathStyle", "AWS_S3_FORCE_PATH_STYLE"}};
    for (const auto& [key, var] : kEnv) {
      // Only an unset variable is skipped; one set to the empty string still adds its parameter.
      if (const char* v = std::getenv(var)) params[key] = v;
    }
  }
  std::string query;
  for (const auto& [k, v] : params) {
    query += fmt::format("{}{}={}", query.empty() ? "" : "&", httpclient::QueryEscape(k), httpclient::QueryEscape(v));
  }
  // Undoes the escaping on the assembled query, so a prefix appears as "t/_delta_log/" with plain
  // slashes.
  auto plain = httpclient::Unescape(query, true);
  if (!plain) return vexmor::Fail(plain.error());
  url->raw_query = *plain;
  return url->String();
}

vexmor::Result<std::string> unixRelative(std::string_view base_path, std::string_view path) {
  constexpr std::string_view kFile = "file://";
  if (base_path.starts_with(kFile)) base_path.remove_prefix(kFile.size());
  std::string_view p = path;
  if (p.starts_with(kFile)) p.remove_prefix(kFile.size());
  // A path that is not absolute is taken to be relative already and returned without consulting
  // the base.
  if (p.empty() || !p.starts_with('/')) return std::string(p);
  auto rel = Rel(base_path, p);
  if (!rel) return rel;
  if (rel->starts_with("../")) return std::string(kFile) + std::string(p);
  return rel;
}

vexmor::Result<std::string> Relative(std::string_view base_path, std::string_view path) {
  auto url = httpclient::ParseURL(base_path);
  if (!url) return vexmor::Fail(errors::Wrapf(url.error(), "{}", base_path));
  // A bare absolute path has no scheme and counts as a file path; a relative base fits no case and
  // ends in the error below.
  if (url->scheme == "file" || (url->scheme.empty() && base_path.starts_with('/')))
    return unixRelative(base_path, path);
  if (url->scheme == "azblob" || url->scheme == "gs" || url->scheme == "s3") return std::string(path);
  return vexmor::Fail(errors::Errorf("unsupported scheme {}", url->scheme));
}

std::string unixCanonicalize(std::string_view path) {
  // This test must come first: such a path also starts with "file:/", and the next branch would
  // add further slashes to it.
  if (path.starts_with("file:///")) return std::string(path);
  if (path.starts_with("file:/")) return "file:///" + std::string(path.substr(6));
  if (path.starts_with('/')) return "file://" + std::string(path);
  return std::string(path);
}

vexmor::Result<std::string> Canonicalize(std::string_view path, std::string_view store_type) {
  if (store_type == "file") return unixCanonicalize(path);
  if (store_type == "azblob" || store_type == "gs" || store_type == "s3") return std::string(path);
  return vexmor::Fail(
      errors::Wrap(err::Wrap(err::ErrIllegalArgument, "unsupported schema to canonicalize"), store_type));
}

}  // namespace deltorn::internal::util::path
