// Operations on Metadata and Protocol records: schemas, the default metadata of a new table and
// the checks of what a table's protocol and properties ask of this library.

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "deltorn/action/action.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/util.h"
#include "platform/ids/ids.h"

namespace deltorn::action {

namespace errors = vexmor::errors;

namespace {

// A version 4 UUID in its 36-character lower-case form.
std::string NewUUID() {
  unsigned char b[16] = {};
  // A returned error counts as true, so this block runs only on failure, and it then refills all
  // 16 bytes.
  if (vexmor::ids::SecureRandom(b, sizeof b)) {
    // The getrandom source failed; the standard library's device still gives unpredictable bytes.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  // Fixes the high half of byte 6 to the version, 4: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Fixes the top two bits of byte 8 to binary 10, the variant: 0xff becomes 0xbf, so this digit
  // is printed as 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// An absent column list means there are no partition columns. Names are compared exactly,
// including case.
bool IsPartitionColumn(const OptList& columns, const std::string& name) {
  return columns && std::ranges::find(*columns, name) != columns->end();
}

}  // namespace

Result<types::StructTypePtr> Metadata::Schema() const {
  // An empty schema text means a struct without fields; it is not handed to the JSON reader.
  if (SchemaString.empty()) return std::make_shared<const types::StructType>();
  auto type = types::FromJSON(SchemaString);
  if (!type) return vexmor::Fail(type.error());
  // The text may be valid and still describe some other type, in which case the cast gives null
  // and the error names the type found.
  auto schema = std::dynamic_pointer_cast<const types::StructType>(*type);
  if (schema == nullptr) {
    return vexmor::Fail(
        err::Wrap(err::ErrClassCastTypeFailed, fmt::format("schema is a {}, not a struct", (*type)->Name())));
  }
  return schema;
}

// Fields follow the order of PartitionColumns, not of the schema: with schema a, b, c and columns
// c, a the result is c, a. A column that the schema lacks is an error.
Result<types::StructTypePtr> Metadata::PartitionSchema() const {
  auto schema = Schema();
  if (!schema) return schema;
  std::vector<types::StructField> fields;
  for (const auto& name : PartitionColumns.value_or(std::vector<std::string>{})) {
    auto field = (*schema)->Get(name);
    if (!field) return vexmor::Fail(field.error());
    fields.push_back(std::move(*field));
  }
  return std::make_shared<const types::StructType>(std::move(fields));
}

// Keeps the schema's order and drops the partition columns. A partition column unknown to the
// schema goes unnoticed here, unlike in PartitionSchema.
Result<types::StructTypePtr> Metadata::DataSchema() const {
  auto schema = Schema();
  if (!schema) return schema;
  std::vector<types::StructField> fields;
  for (const auto& f : (*schema)->GetFields()) {
    if (!IsPartitionColumn(PartitionColumns, f.Name)) fields.push_back(f);
  }
  return std::make_shared<const types::StructType>(std::move(fields));
}

Metadata DefaultMetadata() {
  Metadata m;
  m.ID = NewUUID();
  m.Format.Proviver = "parquet";
  // Set to empty maps because an absent map is encoded as null, an empty one as {}.
  m.Format.Options = StringMap{};
  m.Configuration = StringMap{};
  m.CreatedTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return m;
}

// Looks for the keys delta.minReaderVersion and delta.minWriterVersion. Presence alone is refused,
// whatever the value, and Reader is reported first if both are there.
Error CheckMetadataProtocolProperties(const Metadata& metadata) {
  for (std::string_view which : {"Reader", "Writer"}) {
    if (metadata.Configuration && metadata.Configuration->contains(fmt::format("delta.min{}Version", which))) {
      return err::Wrap(
          err::ErrAssertionFailed,
          fmt::format("should not have the protocol version Min{}Version as part of the table properties", which));
    }
  }
  return {};
}

// A null protocol and reader version 1 pass without a look at features. Version 3 passes only if
// each listed feature is supported, and an absent list counts as empty; other versions, such as 2,
// are refused.
Error assertProtocolRead(const Protocol* protocol) {
  if (protocol == nullptr || protocol->MinReaderVersion == 1) return {};
  if (protocol->MinReaderVersion != 3) return errors::New("invalid protocol version");
  for (const auto& feature : protocol->ReaderFeatures.value_or(std::vector<std::string>{})) {
    if (!internal::util::IsSupportedReaderFeature(feature)) {
      return errors::Errorf("unsupported reader feature: {}", feature);
    }
  }
  return {};
}

}  // namespace deltorn::action
