/*
 * Turns a parsed JSON document into the fields of action records. ReadRecord walks an object's
 * members and hands each value to the Field it matches, whose callback calls the Read overload for
 * that member's type; nested records lead back into ReadRecord. Errors are returned up through the
 * same calls, gaining a field name at each record level. Null is accepted for plain scalars, which
 * it resets, and for whole records, which it leaves as they are, but the map and list overloads
 * refuse it and depend on the optional wrapper to catch it first.
 */
#include "deltorn/action/json_read.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace deltorn::action::detail {

namespace errors = vexmor::errors;

namespace {

std::string_view KindName(const Doc& j) {
  switch (j.type()) {
    case Doc::value_t::object: return "object";
    case Doc::value_t::array: return "array";
    case Doc::value_t::string: return "string";
    case Doc::value_t::boolean: return "bool";
    case Doc::value_t::null: return "null";
    // Integers, unsigned integers and floats are all reported as "number", since JSON itself has
    // one number type.
    default: return "number";
  }
}

Error Mismatch(const Doc& j, std::string_view type) {
  return errors::Errorf("cannot unmarshal {} into a value of type {}", KindName(j), type);
}

// ASCII case folding; an exact match is looked for first.
bool EqualFold(std::string_view a, std::string_view b) {
  // Folding does not change a length, so unequal sizes settle it at once and the loop can index
  // both texts. Bytes outside A to Z must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads into 64 bits and checks the caller's range, so narrower types share it. Null gives 0; on
// an error out is left unchanged.
Error ReadInteger(const Doc& j, int64_t& out, int64_t min, int64_t max, std::string_view type) {
  if (j.is_null()) {
    out = 0;
    return {};
  }
  // is_number_integer is also true for unsigned values, so those are excluded here and compared as
  // uint64_t below. Otherwise 18446744073709551615 would wrap to -1 and pass the range check.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const auto v = j.get<int64_t>();
    if (v >= min && v <= max) {
      out = v;
      return {};
    }
  } else if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(v);
      return {};
    }
  } else if (!j.is_number()) {
    return Mismatch(j, type);
  }
  // Reached by numbers out of range and by floats: 1.5 ends here, and so does
  // 99999999999999999999, which the parser can hold only as a double.
  return errors::Errorf("cannot unmarshal number {} into a value of type {}", j.dump(), type);
}

// A generic value as the log's readers hold it: numbers as doubles.
Result<nlohmann::json> Generic(const Doc& j) {
  switch (j.type()) {
    case Doc::value_t::object: {
      // The result type sorts its keys, so the document's order is given up here and the
      // parameters are later written in ascending order.
      nlohmann::json out = nlohmann::json::object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = Generic(it.value());
        if (!v) return v;
        out[it.key()] = std::move(*v);
      }
      return out;
    }
    case Doc::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : j) {
        auto v = Generic(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: {
      // Integers become doubles too, so 2 turns into 2.0, and whole numbers beyond 2^53 may be
      // rounded.
      const auto v = j.get<double>();
      if (!std::isfinite(v)) return vexmor::Fail(errors::Errorf("number {} out of range", j.dump()));
      return nlohmann::json(v);
    }
    case Doc::value_t::string: return nlohmann::json(j.get<std::string>());
    case Doc::value_t::boolean: return nlohmann::json(j.get<bool>());
    default: return nlohmann::json(nullptr);
  }
}

}  // namespace

// Fields are written as members are met, so after an error the earlier ones are already changed
// and the record should be dropped.
Error ReadRecord(const Doc& obj, std::initializer_list<Field> fields) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Mismatch(obj, "object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const auto& f : fields) {
      // An exact match ends the search and replaces a folded one found earlier; without one, the
      // first folded match stands. Given {"PATH":"a","path":"b"}, both members reach the field
      // path, and the later one leaves "b".
      if (f.key == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFold(f.key, key)) match = &f;
    }
    if (match == nullptr) continue;
    // Names the field by its own spelling, not by the document's.
    if (auto e = match->read(it.value())) return errors::Wrapf(e, "field \"{}\"", match->key);
  }
  return {};
}

Error Read(const Doc& j, std::string& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_string()) return Mismatch(j, "string");
  out = j.get<std::string>();
  return {};
}

Error Read(const Doc& j, bool& out) {
  if (j.is_null()) {
    out = false;
    return {};
  }
  if (!j.is_boolean()) return Mismatch(j, "bool");
  out = j.get<bool>();
  return {};
}

Error Read(const Doc& j, int64_t& out) {
  return ReadInteger(j, out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64");
}

Error Read(const Doc& j, int32_t& out) {
  int64_t v = 0;
  // The int32 limits are applied while the value is still 64 bits wide, which keeps the cast below
  // from changing it.
  if (auto e = ReadInteger(j, v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "int32")) {
    return e;
  }
  out = static_cast<int32_t>(v);
  return {};
}

Error Read(const Doc& j, StringMap& out) {
  if (!j.is_object()) return Mismatch(j, "map[string]string");
  StringMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // m[key] creates the entry and Read fills it in place. Work goes into a local map, so a bad
    // value leaves out untouched.
    if (auto e = Read(it.value(), m[it.key()])) return e;  // null reads as ""
  }
  out = std::move(m);
  return {};
}

Error Read(const Doc& j, PartitionMap& out) {
  if (!j.is_object()) return Mismatch(j, "map[string]string");
  PartitionMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The mapped type is optional, so this call picks the template overload, where the same line
    // in the StringMap reader picks the string one.
    if (auto e = Read(it.value(), m[it.key()])) return e;  // null stays null
  }
  out = std::move(m);
  return {};
}

Error Read(const Doc& j, std::vector<std::string>& out) {
  if (!j.is_array()) return Mismatch(j, "[]string");
  // Sized up front so that each item is read into its own slot; a null item becomes "".
  std::vector<std::string> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto e = Read(j[i], items[i])) return e;
  }
  out = std::move(items);
  return {};
}

Error Read(const Doc& j, JsonMap& out) {
  if (!j.is_object()) return Mismatch(j, "map[string]interface {}");
  JsonMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = Generic(it.value());
    if (!v) return v.error();
    m[it.key()] = std::move(*v);
  }
  out = std::move(m);
  return {};
}

Error Read(const Doc& j, DeletionVector& out) {
  // The fields hold references into out, which therefore has to outlive the call. Members missing
  // from the document keep the values out came with.
  return ReadRecord(j, {F("storageType", out.StorageType), F("pathOrInlineDv", out.PathOrInlineDv),
                        F("offset", out.Offset), F("sizeInBytes", out.SizeInBytes), F("cardinality", out.Cardinality)});
}

Error Read(const Doc& j, Format& out) {
  return ReadRecord(j, {F("provider", out.Proviver), F("options", out.Options)});
}

Error Read(const Doc& j, JobInfo& out) {
  return ReadRecord(j, {F("jobId", out.JobID), F("jobName", out.JobName), F("runId", out.RunId),
                        F("jobOwnerId", out.JobOwnerId), F("triggerType", out.TriggerType)});
}

Error Read(const Doc& j, NotebookInfo& out) { return ReadRecord(j, {F("notebookId", out.NotebookId)}); }

}  // namespace deltorn::action::detail
