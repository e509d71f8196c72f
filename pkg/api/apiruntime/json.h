#pragma once
// Reading and writing the API records as JSON, and the parser's choice of the record that an answer
// decodes into. Included by generated sources and by code that decodes answers, not by headers.
//
// Reading is strict about kinds and lenient about presence: a value of the wrong JSON kind (a text
// where an integer belongs, a fraction in an integer field) fails the whole decode, while a missing
// key or a null leaves the field empty. Keys that a record does not know are ignored; a key matches
// a field exactly or, failing that, without regard to case.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/api/apiruntime/http.h"
#include "pkg/api/apiruntime/json_fwd.h"
#include "pkg/api/apiruntime/style.h"
#include "platform/errors/errors.h"

namespace vexmor::api::apiruntime {

// Thrown by the readers below and caught where a decode starts (DecodeJSON), never further.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string_view KindName(const Json& j);
[[noreturn]] void ThrowKind(const Json& j, std::string_view type);

// Throws unless j is an object; returns false for null, which leaves a record as it was.
bool BeginRecord(const Json& j, std::string_view record);
// The value under key, matched exactly, else without regard to case; null when absent.
const Json* FindField(const Json& obj, std::string_view key);

void ReadValue(const Json& j, std::string& out);
void ReadValue(const Json& j, bool& out);
void ReadValue(const Json& j, double& out);
void ReadValue(const Json& j, DateTime& out);
// Base64 text (standard alphabet, padded); anything else fails the decode.
void ReadValue(const Json& j, Bytes& out);
void ReadInteger(const Json& j, int64_t& out, int64_t min, int64_t max);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void ReadValue(const Json& j, T& out) {
  if (j.is_null()) return;
  int64_t v = 0;
  ReadInteger(j, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  out = static_cast<T>(v);
}
template <typename T>
void ReadValue(const Json& j, std::optional<T>& out);
template <typename T>
void ReadValue(const Json& j, std::vector<T>& out);
template <typename V>
void ReadValue(const Json& j, std::map<std::string, V>& out);
void ReadValue(const Json& j, AnyJSON& out);
// Records: their generated from_json.
template <typename T>
requires std::is_class_v<T>
void ReadValue(const Json& j, T& out) { from_json(j, out); }
template <typename T>
void ReadValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  ReadValue(j, v);
  out = std::move(v);
}
template <typename T>
void ReadValue(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) ThrowKind(j, "array");
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) ReadValue(j[i], items[i]);
  out = std::move(items);
}

// An object of free keys; null leaves the map empty.
template <typename V>
void ReadValue(const Json& j, std::map<std::string, V>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) ThrowKind(j, "object");
  std::map<std::string, V> entries;
  for (const auto& [key, value] : j.items()) {
    try {
      ReadValue(value, entries[key]);
    } catch (const DecodeError& e) {
      throw DecodeError(fmt::format("key \"{}\": {}", key, e.what()));
    }
  }
  out = std::move(entries);
}

template <typename T>
void ReadField(const Json& obj, std::string_view key, T& out) {
  const Json* v = FindField(obj, key);
  if (v == nullptr) return;
  try {
    ReadValue(*v, out);
  } catch (const DecodeError& e) {
    throw DecodeError(fmt::format("field \"{}\": {}", key, e.what()));
  }
}

// Writing: required fields always (an absent list as null), optional fields only when present.
Json WriteValue(const std::string& v);
Json WriteValue(bool v);
Json WriteValue(double v);
Json WriteValue(DateTime v);
Json WriteValue(const Bytes& v);
template <typename T>
Json WriteValue(const std::vector<T>& v);
template <typename T>
Json WriteValue(const std::optional<T>& v);
template <typename V>
Json WriteValue(const std::map<std::string, V>& m);
// Throws when the text is not one JSON value, which fails the encoding of the body.
Json WriteValue(const AnyJSON& v);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Json WriteValue(T v) {
  return Json(static_cast<int64_t>(v));
}
template <typename T>
requires std::is_class_v<T> Json WriteValue(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}
template <typename T>
Json WriteValue(const std::vector<T>& v) {
  Json j = Json::array();
  for (const auto& item : v) j.push_back(WriteValue(item));
  return j;
}
template <typename T>
Json WriteValue(const std::optional<T>& v) {
  return v ? WriteValue(*v) : Json(nullptr);
}
// Keys in ascending byte order.
template <typename V>
Json WriteValue(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [key, value] : m) j[key] = WriteValue(value);
  return j;
}
// The members of an embedded record, written at the top level of obj.
template <typename T>
void WriteEmbedded(Json& obj, const T& v) {
  Json members = WriteValue(v);
  for (auto& [key, value] : members.items()) obj[key] = std::move(value);
}
template <typename T>
void WriteField(Json& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = WriteValue(v);
}
template <typename T>
void WriteOptionalField(Json& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj[std::string(key)] = WriteValue(*v);
}

// Additional-properties records: a JSON object of free keys.
template <typename V>
using PropertyMap = std::optional<std::map<std::string, V>>;

// An object without keys (or null) leaves the map as it was; otherwise the map is replaced by the
// object's entries. A value that fails to decode ends the decode; entries stored before it stay.
template <typename V>
void ReadAdditional(const Json& j, PropertyMap<V>& out) {
  if (j.is_null()) return;
  if (!j.is_object()) ThrowKind(j, "object");
  if (j.empty()) return;
  out.emplace();
  for (const auto& [key, value] : j.items()) {
    V v{};
    try {
      ReadValue(value, v);
    } catch (const DecodeError& e) {
      throw DecodeError(fmt::format("error unmarshaling field {}: {}", key, e.what()));
    }
    (*out)[key] = std::move(v);
  }
}
// Keys in ascending byte order; an absent map gives {}.
template <typename V>
Json WriteAdditional(const PropertyMap<V>& m) {
  Json j = Json::object();
  if (m) {
    for (const auto& [key, value] : *m) j[key] = WriteValue(value);
  }
  return j;
}

// Compact JSON text in Go's forms (gojson::Encode): "<", ">", "&", U+2028 and U+2029 escaped and
// each byte that is not UTF-8 written as \ufffd, so a body is safe to embed in HTML and reads
// back the same.
std::string EncodeJSON(const Json& j);
// Arrays and objects nested at most in what ParseJSON takes: deeper texts fail before their tree
// is built, which for a MiB of "[" would be tens of MiB.
inline constexpr size_t kMaxJSONDepth = 64;
Result<Json> ParseJSON(std::string_view bytes);

template <typename T>
Result<std::string> EncodeBody(const T& v) {
  try {
    return EncodeJSON(WriteValue(v));
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

template <typename T>
Result<T> DecodeJSON(std::string_view bytes) {
  auto j = ParseJSON(bytes);
  if (!j) return Fail(j.error());
  T out{};
  try {
    ReadValue(*j, out);
  } catch (const DecodeError& e) {
    return Fail(errors::Errorf("json: cannot decode {}", e.what()));
  }
  return out;
}

// Decodes a new record into dst; dst is set only on success.
template <typename T>
Error DecodeInto(std::string_view bytes, std::optional<T>& dst) {
  auto v = DecodeJSON<T>(bytes);
  if (!v) return v.error();
  dst = std::move(*v);
  return {};
}

// Whether an answer is JSON: its first Content-Type value contains "json" (case-sensitive).
bool IsJSONContentType(const Response& rsp);

// One declared status code of an operation and the field its JSON answer decodes into.
template <typename T>
struct JSONCase {
  int code;
  std::optional<T>* field;
};
template <typename T>
JSONCase<T> Case(int code, std::optional<T>& field) {
  return {code, &field};
}

// Passed for the default answer of an operation that declares none.
struct NoDefault {};
inline constexpr NoDefault kNoDefault;

// The parser's dispatch: for a JSON answer, the first declared case whose code matches decodes the
// body into its field; any other code decodes into json_default when the operation declares a
// default answer. A non-JSON answer decodes nothing.
template <typename Default, typename... T>
Error DecodeAnswer(const Response& rsp, std::string_view body, Default json_default, JSONCase<T>... cases) {
  if (!IsJSONContentType(rsp)) return {};
  Error err;
  const bool matched = ((rsp.status_code == cases.code && ((err = DecodeInto(body, *cases.field)), true)) || ...);
  if (matched) return err;
  if constexpr (!std::is_same_v<Default, NoDefault>) return DecodeInto(body, *json_default);
  return {};
}

// A typed response R with Body (the whole body, read and closed) and HTTPResponse set.
template <typename R>
Result<R> ReadAnswer(ResponsePtr rsp) {
  if (!rsp) return Fail(errors::New("no HTTP response"));
  auto body = ReadAllAndClose(rsp->body.get());
  if (!body) return Fail(body.error());
  R response;
  response.Body = std::move(*body);
  response.HTTPResponse = std::move(rsp);
  return response;
}

template <typename V>
std::optional<V> GetProperty(const PropertyMap<V>& m, const std::string& key) {
  if (!m) return std::nullopt;
  const auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

template <typename V>
void SetProperty(PropertyMap<V>& m, const std::string& key, V value) {
  if (!m) m.emplace();
  (*m)[key] = std::move(value);
}

template <typename V>
Result<std::string> MarshalProperties(const PropertyMap<V>& m) {
  Json j = Json::object();
  if (m) {
    for (const auto& [key, value] : *m) {
      try {
        j[key] = WriteValue(value);
      } catch (const std::exception& e) {
        return Fail(errors::Errorf("error marshaling '{}': {}", key, e.what()));
      }
    }
  }
  return EncodeJSON(j);
}

template <typename V>
Error UnmarshalProperties(std::string_view bytes, PropertyMap<V>& m) {
  auto j = ParseJSON(bytes);
  if (!j) return j.error();
  try {
    ReadAdditional(*j, m);
  } catch (const DecodeError& e) {
    return errors::New(e.what());
  }
  return {};
}

}  // namespace vexmor::api::apiruntime
