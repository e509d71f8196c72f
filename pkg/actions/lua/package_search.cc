#include <fmt/format.h>

#include "pkg/actions/lua/package_internal.h"

namespace vexmor::actions::lua {
namespace {

// Relative, elements separated by single "/", none empty, "." or "..": nothing outside the tree.
bool ValidPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The size of ReplaceAll(text, from, to), found without building it.
size_t ReplacedSize(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return text.size();
  size_t hits = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, hit + from.size())) hits++;
  return text.size() - hits * from.size() + hits * to.size();  // to.size() * hits <= SIZE_MAX: hits <= text.size()
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// What one tried candidate costs beyond its text: its string in the list and its entry's words.
constexpr size_t kEntryOverhead = 48;

}  // namespace

std::optional<std::string_view> LuaSources::Read(std::string_view path) const {
  if (!ValidPath(path)) return std::nullopt;
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string PathSearch::ErrorText() const {
  if (tried.size() == 1) return fmt::format("1 error occurred:\n\t* no file {}\n\n", tried[0]);
  std::string entries;
  for (const auto& candidate : tried) {
    if (!entries.empty()) entries += "\n\t";
    entries += "* no file " + candidate;
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", tried.size(), entries);
}

Result<PathSearch> SearchPath(const LuaSources& sources, std::string_view name, std::string_view path,
                              std::string_view sep, std::string_view rep, size_t budget) {
  // Each text is measured before it is built: a long name with many separators and a long
  // replacement, or many templates with many marks, multiply into more than any state may hold.
  const auto charge = [&budget](size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  const auto too_large = [] { return errors::New("not enough memory"); };
  if (!charge(ReplacedSize(name, sep, rep)) || !charge(path.size())) return Fail(too_large());
  const std::string translated = ReplaceAll(name, sep, rep);
  const std::string templates = ReplaceAll(path, ";", ":");
  PathSearch result;
  size_t start = 0;
  while (start <= templates.size()) {
    size_t end = templates.find(':', start);
    if (end == std::string::npos) end = templates.size();
    const std::string_view tmpl = std::string_view(templates).substr(start, end - start);
    start = end + 1;
    if (tmpl.empty()) continue;
    // Three times: the list of candidates, and the error text made of it with its entries.
    const size_t size = ReplacedSize(tmpl, "?", translated);
    if (size > budget / 3 || !charge(3 * (size + kEntryOverhead))) return Fail(too_large());
    std::string candidate = ReplaceAll(tmpl, "?", translated);
    if (sources.Read(candidate)) {
      result.file = std::move(candidate);
      return result;
    }
    result.tried.push_back(std::move(candidate));
  }
  return result;
}

}  // namespace vexmor::actions::lua
