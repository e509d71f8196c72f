/*
 * Turns the mirror registry record into JSON text and back, and converts single mirrors between
 * the stored form and the model type. Encode streams the keys in a fixed order, while Decode
 * parses the whole text first and then pulls values out through Field, which reports a type
 * mismatch as an error instead of an exception. Decoding is all or nothing: the first bad value
 * discards the record built so far.
 */
#include "services/repoman/json/json.h"

#include <nlohmann/json.hpp>

#include "platform/gojson/document.h"
#include "platform/gojson/gojson.h"

namespace vexmor::repoman::json {

std::string Encode(const Mirroring& m) {
  gojson::Writer w;
  w.BeginObject().Key("Enabled").Bool(m.Enabled).Key("Mirrors");
  // An unset list becomes null and a set but empty one becomes [], so the two states stay distinct
  // in the text.
  if (!m.Mirrors) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& mirror : *m.Mirrors) {
      w.BeginObject()
          .Key("ID")
          .String(mirror.ID)
          .Key("Status")
          .String(mirror.Status)
          .Key("Name")
          .String(mirror.Name)
          .Key("DestinationRegion")
          .String(mirror.DestinationRegion)
          .Key("StorageNamespace")
          .String(mirror.StorageNamespace)
          .Key("SourceRegion")
          .String(mirror.SourceRegion)
          .Key("SourceRepository")
          .String(mirror.SourceRepository)
          .Key("CreationDateSecs")
          .Int(mirror.CreationDateSecs)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// When Present yields no value, out keeps what it held, so a missing key ends as the struct's
// default. Otherwise get<T> converts or throws, and a string under "Enabled", for example, comes
// back as an error naming the JSON type and the key.
template <typename T>
Error Field(const nlohmann::json& obj, const char* key, T& out) {
  const nlohmann::json* v = gojson::Present(obj, key);
  if (v == nullptr) return {};
  try {
    out = v->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("json: cannot unmarshal {} into Go struct field .{}", v->type_name(), key);
  }
  return {};
}

}  // namespace

Result<Mirroring> Decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Errorf("invalid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return Fail(errors::Errorf("json: cannot unmarshal {} into Mirroring", doc.type_name()));
  Mirroring m;
  if (Error err = Field(doc, "Enabled", m.Enabled)) return Fail(err);
  if (const nlohmann::json* mirrors = gojson::Present(doc, "Mirrors")) {
    if (!mirrors->is_array()) return Fail(errors::New("json: cannot unmarshal Mirrors: not an array"));
    // Sets the optional before the loop, so [] decodes to an empty vector rather than an unset
    // one.
    m.Mirrors.emplace();
    for (const auto& item : *mirrors) {
      if (!item.is_object()) return Fail(errors::New("json: cannot unmarshal mirror: not an object"));
      Mirror mirror;
      // Pairs each text key with a pointer into mirror. A new text member needs an entry here as
      // well as in Encode, ToModel and FromModel.
      for (auto [key, field] :
           {std::pair{"ID", &mirror.ID}, std::pair{"Status", &mirror.Status}, std::pair{"Name", &mirror.Name},
            std::pair{"DestinationRegion", &mirror.DestinationRegion},
            std::pair{"StorageNamespace", &mirror.StorageNamespace}, std::pair{"SourceRegion", &mirror.SourceRegion},
            std::pair{"SourceRepository", &mirror.SourceRepository}}) {
        if (Error err = Field(item, key, *field)) return Fail(err);
      }
      if (Error err = Field(item, "CreationDateSecs", mirror.CreationDateSecs)) return Fail(err);
      m.Mirrors->push_back(std::move(mirror));
    }
  }
  return m;
}

model::Mirror ToModel(const Mirror& m) {
  model::Mirror out;
  out.ID = m.ID;
  out.Status = m.Status;
  out.Name = m.Name;
  out.StorageNamespace = m.StorageNamespace;
  out.DestinationRegion = m.DestinationRegion;
  out.SourceRegion = m.SourceRegion;
  out.SourceRepository = m.SourceRepository;
  out.CreationDate = std::chrono::system_clock::time_point(std::chrono::seconds(m.CreationDateSecs));
  return out;
}

Mirror FromModel(const model::Mirror& m) {
  return Mirror{
      .ID = m.ID,
      .Status = m.Status,
      .Name = m.Name,
      .DestinationRegion = m.DestinationRegion,
      .StorageNamespace = m.StorageNamespace,
      .SourceRegion = m.SourceRegion,
      .SourceRepository = m.SourceRepository,
      .CreationDateSecs = std::chrono::floor<std::chrono::seconds>(m.CreationDate.time_since_epoch()).count(),
  };
}

std::string Describe(const Mirroring& m) { return Encode(m); }

}  // namespace vexmor::repoman::json
