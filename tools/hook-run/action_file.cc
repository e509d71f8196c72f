/*
 * Reads the two inputs of a hook run: a YAML action file and a JSON event. ReadAction loads the
 * YAML, has Converter turn the node tree into plain values within fixed limits, and then picks out
 * typed fields with Text and ReadHook. ReadEvent fills an Event straight from the JSON document.
 * Unknown keys are an error in an event but are passed over in an action file, and in both a null
 * field counts as an absent one.
 */
#include "tools/hook-run/action_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "platform/text/text.h"

namespace vexmor::hookrun {
namespace {

using actions::lua::util::List;
using actions::lua::util::Map;
using actions::lua::util::Value;

// The root has depth 0, so a node at depth 64 is accepted and one at 65 is not. This bounds the
// recursion of Convert.
constexpr int kMaxDepth = 64;
// Counts values as they are visited, so a node reached through several YAML aliases counts each
// time. A short file whose aliases multiply is thereby stopped too.
constexpr size_t kMaxValues = 100'000;

// A plain scalar that YAML reads as a number: decimal integers and floats, "0x" and "0o" integers,
// and the infinities and NaN.
std::optional<double> PlainNumber(std::string s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // Underscores are only separators: "1_000" reads as 1000.
  std::erase(s, '_');
  // The strto functions set errno on overflow but do not clear it, so an old ERANGE would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const double v = static_cast<double>(std::strtoull(s.c_str() + 2, &end, s[1] == 'x' ? 16 : 8));
    // strtoull itself would take a sign or leading space after the prefix, so "0x-1" is excluded
    // here. "0x1F" gives 31 and "0o17" gives 15.
    if (*end != '\0' || errno == ERANGE || s.find_first_of("+- ", 2) != std::string::npos) return std::nullopt;
    return v;
  }
  // This filter keeps out words that strtod also accepts, such as "inf", "nan" and hexadecimal
  // floats.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  const double v = std::strtod(s.c_str(), &end);
  // A value out of range, such as 1e999, is no number here, and Scalar then keeps it as text.
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

class Converter {
 public:
  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return Fail(errors::Errorf("action file nests deeper than {} levels", kMaxDepth));
    if (++values_ > kMaxValues) return Fail(errors::Errorf("action file holds more than {} values", kMaxValues));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value();
      case YAML::NodeType::Scalar: return Scalar(node);
      case YAML::NodeType::Sequence: {
        List list;
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map: {
        Map map;
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return Fail(errors::New("action file: a map key is not a text"));
          auto v = Convert(entry.second, depth + 1);
          if (!v) return v;
          // With a repeated key, the later value replaces the earlier one.
          map.insert_or_assign(entry.first.Scalar(), std::move(*v));
        }
        return Value(std::move(map));
      }
    }
    return Value();
  }

 private:
  static Value Scalar(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    // yaml-cpp gives the tag "?" to plain scalars. So "12" in quotes stays text, while a bare 12
    // becomes a number, which Text refuses where it expects a text.
    if (node.Tag() != "?") return s;  // quoted or tagged
    static const std::set<std::string, std::less<>> kNull = {"", "~", "null", "Null", "NULL"};
    if (kNull.contains(s)) return Value();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    if (auto n = PlainNumber(s)) return *n;
    return s;
  }

  size_t values_ = 0;
};

// A missing key and a null both give an empty string; a caller cannot tell them apart. Numbers and
// booleans are errors and are not converted.
Result<std::string> Text(const Map& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.is_null()) return std::string();
  if (const auto* s = it->second.get_if<std::string>()) return *s;
  return Fail(errors::Errorf("action file: \"{}\" is not a text", key));
}

// No field is required here: an empty map gives a hook with empty strings. Only a value of the
// wrong type fails.
Result<actions::ActionHook> ReadHook(const Value& value) {
  const auto* map = value.get_if<Map>();
  if (map == nullptr) return Fail(errors::New("action file: a hook is not a map"));
  actions::ActionHook hook;
  for (auto [key, into] :
       {std::pair{"id", &hook.id}, {"type", &hook.type}, {"description", &hook.description}, {"if", &hook.if_}}) {
    auto text = Text(*map, key);
    if (!text) return Fail(text.error());
    *into = std::move(*text);
  }
  if (auto it = map->find("properties"); it != map->end() && !it->second.is_null()) {
    const auto* properties = it->second.get_if<Map>();
    if (properties == nullptr) return Fail(errors::New("action file: \"properties\" is not a map"));
    hook.properties = *properties;
  }
  return hook;
}

}  // namespace

Result<actions::Action> ReadAction(std::string_view yaml) {
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they are turned into a returned error here.
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(errors::Errorf("action file: {}", e.what()));
  }
  Converter converter;
  auto value = converter.Convert(root, 0);
  if (!value) return Fail(value.error());
  const auto* map = value->get_if<Map>();
  // An empty file loads as null and ends here as well.
  if (map == nullptr) return Fail(errors::New("action file: not a map"));
  actions::Action action;
  auto name = Text(*map, "name");
  auto description = Text(*map, "description");
  if (!name) return Fail(name.error());
  if (!description) return Fail(description.error());
  action.name = std::move(*name);
  action.description = std::move(*description);
  if (auto it = map->find("on"); it != map->end() && !it->second.is_null()) {
    const auto* on = it->second.get_if<Map>();
    if (on == nullptr) return Fail(errors::New("action file: \"on\" is not a map"));
    for (const auto& [event, spec] : *on) {
      // Stays empty for an event written without a value. An event with a map gets an ActionOn,
      // even if it names no branches, so the two cases remain distinct.
      std::optional<actions::ActionOn> action_on;
      if (const auto* spec_map = spec.get_if<Map>()) {
        action_on.emplace();
        if (auto b = spec_map->find("branches"); b != spec_map->end() && !b->second.is_null()) {
          const auto* list = b->second.get_if<List>();
          if (list == nullptr) return Fail(errors::New("action file: \"branches\" is not a list"));
          for (const auto& branch : *list) {
            const auto* text = branch.get_if<std::string>();
            if (text == nullptr) return Fail(errors::New("action file: a branch is not a text"));
            action_on->branches.push_back(*text);
          }
        }
      } else if (!spec.is_null()) {
        return Fail(errors::Errorf("action file: event \"{}\" is not a map", event));
      }
      action.on.emplace(event, std::move(action_on));
    }
  }
  if (auto it = map->find("hooks"); it != map->end() && !it->second.is_null()) {
    const auto* hooks = it->second.get_if<List>();
    if (hooks == nullptr) return Fail(errors::New("action file: \"hooks\" is not a list"));
    for (const auto& item : *hooks) {
      auto hook = ReadHook(item);
      if (!hook) return Fail(hook.error());
      action.hooks.push_back(std::move(*hook));
    }
  }
  return action;
}

Result<std::unique_ptr<Event>> ReadEvent(std::string_view json) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value to test
  // for.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(errors::New("event: not a JSON object"));
  auto event = std::make_unique<Event>();
  // The record points into the same heap object. Moving the unique_ptr keeps these pointers valid;
  // a copied Event would still point into the first one.
  event->repository_record.Repository = &event->repository;
  auto& r = event->record;
  r.Repository = &event->repository_record;
  auto text = [](const nlohmann::json& obj, const std::string& key, std::string& into) -> Error {
    // The check for presence must come first, because operator[] on a const json object requires
    // that the key exists. An absent or null key leaves the target as it was.
    if (!obj.contains(key) || obj[key].is_null()) return {};
    if (!obj[key].is_string()) return errors::Errorf("event: \"{}\" is not a text", key);
    into = obj[key].get<std::string>();
    return {};
  };
  const std::pair<const char*, std::string*> texts[] = {
      {"run_id", &r.RunID},
      {"event_type", &r.EventType.value},
      {"repository_id", &event->repository_record.RepositoryID.value},
      {"storage_namespace", &event->repository.StorageNamespace.value},
      {"source_ref", &r.SourceRef.value},
      {"branch_id", &r.BranchID.value},
      {"commit_id", &r.CommitID.value},
      {"pre_run_id", &r.PreRunID},
      {"tag_id", &r.TagID.value},
      {"merge_source", &r.MergeSource.value},
  };
  // "commit" is entered by hand because it is an object read further down and not one of the
  // texts.
  std::set<std::string, std::less<>> known = {"commit"};
  for (const auto& [key, into] : texts) {
    known.insert(key);
    if (Error err = text(doc, key, *into)) return Fail(err);
  }
  for (const auto& [key, v] : doc.items()) {
    if (!known.contains(key)) return Fail(errors::Errorf("event: unknown key \"{}\"", key));
  }
  // Without a commit the event is complete, and its record keeps the default one.
  if (!doc.contains("commit") || doc["commit"].is_null()) return event;
  const auto& c = doc["commit"];
  if (!c.is_object()) return Fail(errors::New("event: \"commit\" is not an object"));
  graveler::Commit& commit = r.Commit;
  for (const auto& [key, v] : c.items()) {
    if (key == "message" || key == "committer" || key == "meta_range_id" || key == "creation_date") {
      std::string value;
      if (Error err = text(c, key, value)) return Fail(err);
      if (key == "message") commit.Message = value;
      if (key == "committer") commit.Committer = value;
      if (key == "meta_range_id") commit.MetaRangeID = value;
      // An empty date is treated like a missing one and leaves CreationDate at its default.
      if (key == "creation_date" && !value.empty()) {
        auto t = text::ParseRFC3339(value);
        if (!t) return Fail(errors::Wrap(t.error(), "event: \"creation_date\""));
        commit.CreationDate = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
      }
    } else if (key == "version") {
      if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
        return Fail(errors::New("event: \"version\" is not a 32-bit integer"));
      }
      commit.Version = static_cast<int32_t>(v.get<int64_t>());
    } else if (key == "metadata") {
      if (!v.is_object()) return Fail(errors::New("event: \"metadata\" is not an object"));
      for (const auto& [mk, mv] : v.items()) {
        if (!mv.is_string()) return Fail(errors::New("event: a metadata value is not a text"));
        commit.Metadata[mk] = mv.get<std::string>();
      }
    } else if (key == "parents") {
      if (!v.is_array()) return Fail(errors::New("event: \"parents\" is not a list"));
      for (const auto& p : v) {
        if (!p.is_string()) return Fail(errors::New("event: a parent is not a text"));
        // Parents are appended in the order of the list.
        commit.Parents.ids.emplace_back(p.get<std::string>());
      }
    } else {
      return Fail(errors::Errorf("event: unknown commit key \"{}\"", key));
    }
  }
  return event;
}

}  // namespace vexmor::hookrun
