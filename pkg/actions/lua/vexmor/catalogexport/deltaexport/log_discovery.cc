/*
 * Finds the files of a Delta log by reading "_last_checkpoint" and then paging through the listing
 * of "_delta_log". discoverDeltaLog takes the checkpoint version V from the first answer, feeds
 * each listed path to deltaLogDiscovery::classify and closes with finish. classify sorts names by
 * their dot-separated parts and compares their versions with V, so V must be known before the
 * listing starts. The choice between a single-file and a multi-part checkpoint has to wait for
 * finish, since a later page can still bring a single file.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_discovery.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/listing_page.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

constexpr int64_t kListPageSize = 1000;

// Empty parts are kept and there is at least one part, even for "", so parts[0] and back() exist
// for any name. The views point into name.
std::vector<std::string_view> SplitDots(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

Error UnsupportedName(std::string_view name) {
  return Wrapw(ErrUnsupportedCheckpointFormat, "checkpoint file {}", text::Quote(name));
}

Error TypeError(std::string message) { return errors::WithCauses(std::move(message), {ErrJSONType}); }

// A JSON integer for an int64 field, as Go's decoder fills one: null leaves it, anything else is
// an error.
Error ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Only numbers written as integers pass: 3 is read, while 3.0 is a float to the parser and fails
  // as "number 3.0".
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return TypeError(fmt::format("json: cannot unmarshal {} into Go struct field checkpointInfo.{} of type int64",
                               it->is_number() ? "number " + it->dump() : std::string(it->type_name()), key));
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars accepts "-" but not "+", so a leading "+" is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12a", and ec reports a number outside the int64
  // range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" ends as "/" and is returned whole; the search
  // below would give "" for it.
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<checkpointInfo> parseLastCheckpoint(std::string_view raw) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::WithCauses(e.what(), {ErrJSONSyntax}));
  }
  checkpointInfo info;
  // A null document gives Version 0, not -1, so discovery then asks for a checkpoint of version 0.
  // An object without "version" does the same.
  if (doc.is_null()) return info;
  if (!doc.is_object()) {
    return Fail(
        TypeError(fmt::format("json: cannot unmarshal {} into Go value of type checkpointInfo", doc.type_name())));
  }
  if (Error err = ReadInt(doc, "version", info.Version)) return Fail(err);
  if (Error err = ReadInt(doc, "size", info.Size)) return Fail(err);
  if (auto v2 = doc.find("v2Checkpoint"); v2 != doc.end() && !v2->is_null()) {
    if (!v2->is_object()) {
      return Fail(TypeError(
          fmt::format("json: cannot unmarshal {} into Go struct field checkpointInfo.v2Checkpoint", v2->type_name())));
    }
    if (auto p = v2->find("path"); p != v2->end() && !p->is_null()) {
      if (!p->is_string()) {
        return Fail(TypeError(fmt::format(
            "json: cannot unmarshal {} into Go struct field checkpointInfo.v2Checkpoint.path of type string",
            p->type_name())));
      }
      info.V2Checkpoint.Path = p->get<std::string>();
    }
  }
  return info;
}

// The number of parts and the last one decide the kind: "10.checkpoint.parquet" has three and is
// Classic, "10.checkpoint.1.2.parquet" has five and is MultiPart, and "10.checkpoint.txt" fits no
// shape and gets the error with version 10. The parts in the middle are not checked.
classifiedCheckpoint classifyCheckpointFile(std::string_view name) {
  const auto parts = SplitDots(name);
  if (parts.size() < 3 || parts[1] != "checkpoint") return {};
  const auto version = parseInt64(parts[0]);
  // A name whose first part is no number is not treated as a checkpoint at all, so it raises no
  // error.
  if (!version) return {};
  const std::string_view last = parts.back();
  checkpointKind kind = checkpointKind::None;
  if (parts.size() == 3 && last == "parquet")
    kind = checkpointKind::Classic;
  else if (parts.size() == 4 && last == "parquet")
    kind = checkpointKind::UUIDParquet;
  else if (parts.size() == 4 && last == "json")
    kind = checkpointKind::UUIDJSON;
  else if (parts.size() == 5 && last == "parquet")
    kind = checkpointKind::MultiPart;
  if (kind == checkpointKind::None) return {*version, kind, UnsupportedName(name)};
  return {*version, kind, {}};
}

// "3.7.compacted.json" gives 3 to 7. The order of the two numbers is not checked.
std::optional<compactedRange> compactedLogRange(std::string_view name) {
  const auto parts = SplitDots(name);
  if (parts.size() != 4 || parts[2] != "compacted" || parts[3] != "json") return std::nullopt;
  const auto start = parseInt64(parts[0]);
  const auto end = parseInt64(parts[1]);
  if (!start || !end) return std::nullopt;
  return compactedRange{*start, *end};
}

std::optional<int64_t> versionChecksumVersion(std::string_view name) {
  const auto parts = SplitDots(name);
  if (parts.size() != 2 || parts[1] != "crc") return std::nullopt;
  return parseInt64(parts[0]);
}

int64_t parseVersionFromFileName(std::string_view name) {
  return parseInt64(name.substr(0, name.find('.'))).value_or(-1);
}

// The tests run from the most specific name to the least: checkpoints and compacted logs can end
// in ".json" too and would be counted as commits if that test came first. A name that fits nothing
// is ignored.
void deltaLogDiscovery::classify(std::string_view listed_path) {
  const std::string_view name = baseName(listed_path);
  const classifiedCheckpoint checkpoint = classifyCheckpointFile(name);
  if (checkpoint.err) {
    // An unusable name matters only at version V, and even there it is just remembered: finish
    // reports it only when no usable checkpoint turns up.
    if (checkpoint.version == v_ && !name_error_) name_error_ = checkpoint.err;
    return;
  }
  if (checkpoint.kind != checkpointKind::None) {
    // Without "_last_checkpoint" (V = -1) no checkpoint is taken, not even one named "-1.".
    if (v_ < 0 || checkpoint.version != v_) return;
    if (checkpoint.kind == checkpointKind::MultiPart) {
      // Parts are collected in listing order and used only if no single file of version V is
      // found.
      multi_part_.emplace_back(name);
      return;
    }
    // The first single file of version V wins, unless "_last_checkpoint" names a later one.
    if (!contents_.checkpoint || name == v2_path_) {
      contents_.checkpoint = checkpointFile{checkpoint.version, {std::string(name)}, checkpoint.kind, {}};
    }
    return;
  }
  if (const auto range = compactedLogRange(name)) {
    // With V = 10, a compacted log starting at 10 is dropped and one starting at 11 is kept, while
    // the checksum and the commit of version 10 itself are kept below.
    if (range->start > v_) contents_.compactedFiles.emplace_back(name);
    return;
  }
  if (const auto version = versionChecksumVersion(name)) {
    if (*version >= v_) contents_.crcFiles.emplace_back(name);
    return;
  }
  if (listed_path.ends_with(".json")) {
    const int64_t version = parseVersionFromFileName(name);
    // The first test drops names without a number, which parse as -1 and would otherwise pass when
    // V is -1.
    if (version >= 0 && version >= v_) contents_.jsonVersions.push_back(version);
  }
}

// Moves the collected contents out, so it may be called only on an rvalue and only once.
Result<deltaLogContents> deltaLogDiscovery::finish(std::string last_checkpoint) && {
  // This must come before the check for a missing checkpoint, or a table with only a multi-part
  // one would be refused.
  if (!contents_.checkpoint && !multi_part_.empty()) {
    contents_.checkpoint = checkpointFile{v_, std::move(multi_part_), checkpointKind::MultiPart, {}};
  }
  if (v_ != -1 && !contents_.checkpoint) {
    // The remembered name error says more than the general message, so it goes first.
    if (name_error_) return Fail(name_error_);
    return Fail(Wrapw(ErrUnsupportedCheckpointFormat, "no supported checkpoint at version {}", v_));
  }
  if (contents_.checkpoint) contents_.checkpoint->lastCheckpoint = std::move(last_checkpoint);
  // Listings are ordered by name, which need not be the order of the numbers: "10.json" comes
  // before "9.json".
  std::sort(contents_.jsonVersions.begin(), contents_.jsonVersions.end());
  return std::move(contents_);
}

Result<deltaLogContents> discoverDeltaLog(std::string_view table_path, const vexmorClient& client,
                                          std::string_view repository, std::string_view ref) {
  auto last = client.GetObject(repository, ref, deltaLogPath(table_path, "_last_checkpoint"));
  if (!last) return Fail(last.error());
  int64_t version = -1;
  std::string v2_path;
  std::string last_checkpoint;
  // A 404 is normal and leaves version at -1, meaning that the log is read from its first commit;
  // any other status but 200 ends the export's discovery.
  if (last->status == 200) {
    auto info = parseLastCheckpoint(last->body);
    if (!info) return Fail(info.error());
    version = info->Version;
    v2_path = std::move(info->V2Checkpoint.Path);
    // The body is moved only after parsing, and it is kept raw because info holds just a few of
    // its keys.
    last_checkpoint = std::move(last->body);
  } else if (last->status != 404) {
    return Fail(Wrapw(ErrUnexpectedStatus, "get last checkpoint status {}", last->status));
  }

  deltaLogDiscovery discovery(version, std::move(v2_path));
  const std::string prefix = deltaLogPath(table_path, "");
  std::string after;
  for (;;) {
    auto answer = client.ListObjects(repository, ref, after, prefix, kListPageSize);
    if (!answer) return Fail(answer.error());
    if (answer->status != 200)
      return Fail(Wrapw(ErrUnexpectedStatus, "list delta log objects status {}", answer->status));
    auto page = decodeListingPage(answer->body);
    if (!page) return Fail(page.error());
    // One discovery object sees all pages, so its choices do not depend on where a page ends.
    for (const auto& path : page->paths) discovery.classify(path);
    if (!page->has_more) break;
    // A listing that does not move forward would never end.
    if (page->next_offset <= after) {
      return Fail(
          errors::Errorf("list delta log objects: next_offset {} does not advance", text::Quote(page->next_offset)));
    }
    // The next request starts from this offset. The check above also catches an empty next_offset
    // on the first page, since "" <= "" holds.
    after = std::move(page->next_offset);
  }
  return std::move(discovery).finish(std::move(last_checkpoint));
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
