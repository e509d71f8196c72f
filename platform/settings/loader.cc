#include "platform/settings/loader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "platform/text/text.h"

namespace vexmor::settings {

const Value* Value::Find(std::string_view name) const {
  if (kind != Kind::kMap) return nullptr;
  std::string want = text::ToLowerASCII(name);
  for (const auto& [k, v] : entries) {
    if (text::ToLowerASCII(k) == want) return &v;
  }
  return nullptr;
}

std::string Value::Describe() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kScalar: return "'" + text + "'";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
  }
  return "value";
}

namespace {

// The largest configuration file read; a configuration is a few kilobytes, and a file that is
// not one should not be read whole into memory.
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

// Where a node starts, as "line L, column C" (counted from 1).
std::string Where(const YAML::Mark& mark) { return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1); }

// The reader accepts a quoted scalar that the end of the text cuts off when a line break ends
// the text, and hands back what it read so far as the value. Every quoted scalar is therefore
// followed to its closing quote here: double-quoted ones skip backslash escapes, single-quoted
// ones take '' as a quote inside the text.
Error CheckQuoteClosed(const YAML::Node& node, std::string_view text) {
  const YAML::Mark mark = node.Mark();
  if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text.size()) return {};
  const char quote = text[static_cast<size_t>(mark.pos)];
  if (quote != '"' && quote != '\'') return {};
  for (size_t i = static_cast<size_t>(mark.pos) + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return {};
      }
    }
  }
  return errors::Errorf("yaml: {}: quoted value not closed before the end of the file", Where(mark));
}

Result<Value> FromYAML(const YAML::Node& node, std::string_view text) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // A plain scalar has the non-specific tag "?"; a quoted one "!".
      if (node.Tag() == "?") return Value::Plain(node.Scalar());
      if (Error err = CheckQuoteClosed(node, text)) return Fail(err);
      return Value::Text(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Value::Kind::kList;
      for (const auto& item : node) {
        auto converted = FromYAML(item, text);
        if (!converted) return converted;
        v.items.push_back(*std::move(converted));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      Value v;
      v.kind = Value::Kind::kMap;
      for (const auto& entry : node) {
        if (Error err = CheckQuoteClosed(entry.first, text)) return Fail(err);
        std::string key = entry.first.as<std::string>();
        // Keys match without regard to case, so "Region" and "region" are one key given twice;
        // which one would win is not for the reader to guess.
        if (v.Find(key) != nullptr) {
          return Fail(errors::Errorf("yaml: {}: key \"{}\" already given", Where(entry.first.Mark()), key));
        }
        auto converted = FromYAML(entry.second, text);
        if (!converted) return converted;
        v.entries.emplace_back(std::move(key), *std::move(converted));
      }
      return v;
    }
    default: return Value{};
  }
}

}  // namespace

Loader::Loader(std::string env_prefix) : env_prefix_(std::move(env_prefix)) { file_.kind = Value::Kind::kMap; }

void Loader::RegisterKey(std::string_view key) {
  std::string k = text::ToLowerASCII(key);
  for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1)) {
    sections_.insert(k.substr(0, dot));
  }
  keys_.insert(std::move(k));
}

void Loader::SetDefault(std::string_view key, Value value) {
  RegisterKey(key);
  defaults_[text::ToLowerASCII(key)] = std::move(value);
}

Error Loader::ReadYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  if (root.IsNull()) {
    file_ = Value{};
    file_.kind = Value::Kind::kMap;
    return {};
  }
  if (!root.IsMap()) return errors::New("yaml: the top level of the configuration is not a mapping");
  try {
    auto converted = FromYAML(root, text);
    if (!converted) return converted.error();
    file_ = *std::move(converted);
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  return {};
}

Error Loader::ReadFile(const std::string& path) {
  // A directory opens and reads as nothing, which would pass for an empty file.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return errors::Errorf("open {}: {}", path, ec.message());
  if (std::filesystem::is_directory(status)) return errors::Errorf("read {}: is a directory", path);
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxFileBytes) {
      return errors::Errorf("read {}: larger than {} bytes, not a configuration file", path, kMaxFileBytes);
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  // Bounded also for what is not a regular file (a pipe, a device), whose size is not known.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return errors::Errorf("read {}: {}", path, std::strerror(errno));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    return errors::Errorf("read {}: larger than {} bytes, not a configuration file", path, kMaxFileBytes);
  }
  return ReadYAML(text);
}

std::optional<std::string> Loader::Env(const std::string& key) const {
  std::string name = env_prefix_ + "_";
  for (char c : key) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

const Value* Loader::FileValue(const std::string& key) const {
  const Value* node = &file_;
  size_t start = 0;
  while (node != nullptr) {
    size_t dot = key.find('.', start);
    node = node->Find(std::string_view(key).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node != nullptr && !node->IsNull() ? node : nullptr;
}

std::optional<Value> Loader::Get(std::string_view key) const {
  std::string k = text::ToLowerASCII(key);
  if (auto env = Env(k)) return Value::Text(*env);
  if (const Value* v = FileValue(k)) return *v;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return std::nullopt;
}

bool Loader::HasAnyUnder(std::string_view prefix) const {
  std::string p = text::ToLowerASCII(prefix) + ".";
  for (auto it = keys_.lower_bound(p); it != keys_.end() && it->starts_with(p); ++it) {
    if (Get(*it)) return true;
  }
  return false;
}

void Loader::CollectUnknown(const Value& node, const std::string& path, std::vector<std::string>& out) const {
  for (const auto& [name, child] : node.entries) {
    std::string key = path.empty() ? text::ToLowerASCII(name) : path + "." + text::ToLowerASCII(name);
    if (keys_.contains(key)) continue;
    if (sections_.contains(key)) {
      if (child.kind == Value::Kind::kMap) CollectUnknown(child, key, out);
      continue;
    }
    out.push_back(key);
  }
}

std::vector<std::string> Loader::UnknownFileKeys() const {
  std::vector<std::string> out;
  CollectUnknown(file_, "", out);
  return out;
}

}  // namespace vexmor::settings
