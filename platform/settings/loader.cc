#include "platform/settings/loader.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace vexmor::settings {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Value* Value::Find(std::string_view name) const {
  if (kind != Kind::kMap) return nullptr;
  std::string want = Lower(name);
  for (const auto& [k, v] : entries) {
    if (Lower(k) == want) return &v;
  }
  return nullptr;
}

std::string Value::Describe() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kScalar:
      return "'" + text + "'";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "value";
}

namespace {

Value FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // A plain scalar has the non-specific tag "?"; a quoted one "!".
      return node.Tag() == "?" ? Value::Plain(node.Scalar()) : Value::Text(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Value::Kind::kList;
      for (const auto& item : node) v.items.push_back(FromYAML(item));
      return v;
    }
    case YAML::NodeType::Map: {
      Value v;
      v.kind = Value::Kind::kMap;
      for (const auto& entry : node) v.entries.emplace_back(entry.first.as<std::string>(), FromYAML(entry.second));
      return v;
    }
    default:
      return Value{};
  }
}

}  // namespace

Loader::Loader(std::string env_prefix) : env_prefix_(std::move(env_prefix)) { file_.kind = Value::Kind::kMap; }

void Loader::RegisterKey(std::string_view key) {
  std::string k = Lower(key);
  for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1)) {
    sections_.insert(k.substr(0, dot));
  }
  keys_.insert(std::move(k));
}

void Loader::SetDefault(std::string_view key, Value value) {
  RegisterKey(key);
  defaults_[Lower(key)] = std::move(value);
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
    file_ = FromYAML(root);
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  return {};
}

Error Loader::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::Errorf("read {}: {}", path, std::strerror(errno));
  return ReadYAML(text.str());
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
  std::string k = Lower(key);
  if (auto env = Env(k)) return Value::Text(*env);
  if (const Value* v = FileValue(k)) return *v;
  if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
  return std::nullopt;
}

bool Loader::HasAnyUnder(std::string_view prefix) const {
  std::string p = Lower(prefix) + ".";
  for (auto it = keys_.lower_bound(p); it != keys_.end() && it->starts_with(p); ++it) {
    if (Get(*it)) return true;
  }
  return false;
}

void Loader::CollectUnknown(const Value& node, const std::string& path, std::vector<std::string>& out) const {
  for (const auto& [name, child] : node.entries) {
    std::string key = path.empty() ? Lower(name) : path + "." + Lower(name);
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
