/*
 * Parses the JSON body of a listing answer into a listingPage, checking the kind of each value it
 * reads before taking it. Absent and null values leave the defaults, so an empty object is a valid
 * last page without results. The first value of a wrong kind ends the decoding with an error that
 * names its field.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/listing_page.h"

#include <nlohmann/json.hpp>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

using nlohmann::json;

Error WrongType(std::string_view field, const json& value, std::string_view want) {
  return errors::WithCauses(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", value.type_name(), field, want), {ErrJSONType});
}

// The value under key unless absent or null (a decoder leaves the field as it was then).
const json* Present(const json& obj, const char* key) {
  auto it = obj.find(key);
  // The pointer leads into obj, so it is valid only while the parsed document lives.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Result<listingPage> decodeListingPage(std::string_view body) {
  json doc;
  try {
    // parse reports bad text by throwing; the catch turns that into a Result so that no exception
    // leaves this function.
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(errors::WithCauses(e.what(), {ErrJSONSyntax}));
  }
  listingPage page;
  if (doc.is_null()) return page;
  if (!doc.is_object()) return Fail(WrongType("page", doc, "object"));
  if (const json* results = Present(doc, "results")) {
    if (!results->is_array()) return Fail(WrongType("results", *results, "array"));
    page.paths.reserve(results->size());
    for (const json& entry : *results) {
      std::string path;
      if (!entry.is_null()) {
        if (!entry.is_object()) return Fail(WrongType("results", entry, "object"));
        if (const json* p = Present(entry, "path")) {
          if (!p->is_string()) return Fail(WrongType("results.path", *p, "string"));
          path = p->get<std::string>();
        }
      }
      // Every entry adds a path, even a null one or one without "path": [{"path":"a"},null,{}]
      // gives "a", "", "".
      page.paths.push_back(std::move(path));
    }
  }
  // Without pagination has_more stays false, which ends a caller's paging loop.
  if (const json* pagination = Present(doc, "pagination")) {
    if (!pagination->is_object()) return Fail(WrongType("pagination", *pagination, "object"));
    if (const json* more = Present(*pagination, "has_more")) {
      if (!more->is_boolean()) return Fail(WrongType("pagination.has_more", *more, "bool"));
      page.has_more = more->get<bool>();
    }
    if (const json* next = Present(*pagination, "next_offset")) {
      if (!next->is_string()) return Fail(WrongType("pagination.next_offset", *next, "string"));
      page.next_offset = next->get<std::string>();
    }
  }
  return page;
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
