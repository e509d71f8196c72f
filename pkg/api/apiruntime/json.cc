#include "pkg/api/apiruntime/json.h"

#include <algorithm>
#include <cctype>

#include "platform/gojson/document.h"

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
    if (std::ranges::equal(name, key, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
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

std::string EncodeJSON(const Json& j) { return gojson::Encode(j); }

Result<Json> ParseJSON(std::string_view bytes) {
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

bool IsJSONContentType(const Response& rsp) {
  return rsp.header.Get("Content-Type").find("json") != std::string::npos;
}

}  // namespace vexmor::api::apiruntime
