#include "pkg/api/apiruntime/json.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/gojson/document.h"
#include "platform/text/text.h"

namespace vexmor::api::apiruntime {

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

void ThrowKind(const Json& j, std::string_view type) {
  std::string shown = KindName(j) == "number" ? "number " + j.dump() : std::string(KindName(j));
  throw DecodeError(fmt::format("cannot unmarshal {} into value of type {}", shown, type));
}

bool BeginRecord(const Json& j, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) ThrowKind(j, record);
  return true;
}

const Json* FindField(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [name, value] : obj.items()) {
    if (text::EqualFoldASCII(name, key)) {
      return &value;
    }
  }
  return nullptr;
}

void ReadValue(const Json& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) ThrowKind(j, "string");
  out = j.get_ref<const std::string&>();
}

void ReadValue(const Json& j, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) ThrowKind(j, "bool");
  out = j.get<bool>();
}

void ReadValue(const Json& j, double& out) {
  if (j.is_null()) return;
  if (!j.is_number()) ThrowKind(j, "number");
  out = j.get<double>();
}

void ReadValue(const Json& j, DateTime& out) {
  if (j.is_null()) return;
  if (!j.is_string()) ThrowKind(j, "date-time");
  auto t = ParseDateTime(j.get_ref<const std::string&>());
  if (!t) throw DecodeError(t.error().Message());
  out = *t;
}

void ReadValue(const Json& j, Bytes& out) {
  if (j.is_null()) return;
  if (!j.is_string()) ThrowKind(j, "[]uint8");
  auto decoded = text::Base64Decode(j.get_ref<const std::string&>());
  if (!decoded) throw DecodeError("illegal base64 data");
  out = Bytes(std::move(*decoded));
}

void ReadInteger(const Json& j, int64_t& out, int64_t min, int64_t max) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) ThrowKind(j, "integer");
    out = static_cast<int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) ThrowKind(j, "integer");
  const auto v = j.get<int64_t>();
  if (v < min || v > max) ThrowKind(j, "integer");
  out = v;
}

Json WriteValue(const std::string& v) { return Json(v); }
Json WriteValue(bool v) { return Json(v); }
Json WriteValue(double v) { return Json(v); }
Json WriteValue(DateTime v) { return Json(FormatDateTime(v)); }
Json WriteValue(const Bytes& v) { return Json(text::Base64Encode(v)); }
Json WriteValue(const AnyJSON& v) { return Json::parse(v.text); }

void ReadValue(const Json& j, AnyJSON& out) { out.text = EncodeJSON(j); }

std::string EncodeJSON(const Json& j) { return gojson::Encode(j); }

namespace {

// Builds the tree as the library's own parser does, but in time linear in the input: an ordered
// object looks for an earlier member of the same key on every insertion, which makes an object of
// n keys cost n^2 comparisons (a 1 MB body of 100,000 keys, seconds of CPU). Members are appended
// unchecked instead, and each object is searched for repeated keys once, when it closes.
class LinearTreeBuilder {
 public:
  using Members = Json::object_t::Container;

  explicit LinearTreeBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    if (TooDeep()) return false;
    Put(Json::object());
    open_.push_back(last_);
    return true;
  }
  bool key(Json::string_t& k) {
    Members& members = open_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    KeepLastOfEachKey(open_.back()->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (TooDeep()) return false;
    Put(Json::array());
    open_.push_back(last_);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool TooDeep() {
    if (open_.size() < kMaxJSONDepth) return false;
    error_ = fmt::format("json: nested deeper than {} levels", kMaxJSONDepth);
    return true;
  }

  // Places a value where the parser stands: the root, the next element of the innermost open
  // array, or the value of the member whose key was just read.
  bool Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      last_ = &items.back();
    } else {
      *member_ = std::move(v);
      last_ = member_;
    }
    return true;
  }

  // A key given twice keeps its first place and its last value, as the library's parser leaves it.
  static void KeepLastOfEachKey(Members& members) {
    if (members.size() <= kSmallObject && !HasRepeatedKey(members)) return;
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
    if (last.size() == members.size()) return;
    Members kept;
    kept.reserve(last.size());
    for (size_t i = 0; i < members.size(); ++i) {
      auto it = last.find(members[i].first);
      if (it == last.end()) continue;  // already placed
      kept.emplace_back(members[i].first, std::move(members[it->second].second));
      last.erase(it);
    }
    members = std::move(kept);
  }

  // Objects this small are searched pair by pair, which costs less than a hash table.
  static constexpr size_t kSmallObject = 16;
  static bool HasRepeatedKey(const Members& members) {
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) return true;
      }
    }
    return false;
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* last_ = nullptr;     // the value placed last
  Json* member_ = nullptr;   // the value slot of the key read last
  std::string error_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view bytes) {
  Json root;
  LinearTreeBuilder builder(root);
  try {
    if (!Json::sax_parse(bytes, &builder)) return Fail(errors::New(builder.error()));
  } catch (const Json::exception& e) {
    return Fail(errors::New(e.what()));
  }
  return root;
}

bool IsJSONContentType(const Response& rsp) { return rsp.header.Get("Content-Type").find("json") != std::string::npos; }

}  // namespace vexmor::api::apiruntime
