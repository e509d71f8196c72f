#include "pkg/actions/lua/formats/delta_client.h"

#include <fmt/format.h>

#include "deltorn/blob/mux.h"
#include "deltorn/clock.h"
#include "deltorn/log.h"
#include "platform/httpclient/url.h"

namespace vexmor::actions::lua::formats {
namespace {

// The bucket is the URL's host: anything that would end the host or turn part of it into user
// information or a port would read another bucket than the repository named.
bool PlainBucketName(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || std::string_view("/?#@:%\\[]").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

util::Map MetadataTable(const deltorn::action::Metadata& m) {
  util::List partition_columns;
  for (const auto& name : m.PartitionColumns.value_or(std::vector<std::string>{})) partition_columns.emplace_back(name);
  util::Map configuration;
  for (const auto& [key, value] : m.Configuration.value_or(deltorn::action::StringMap{})) {
    configuration.emplace(key, value);
  }
  util::Map table{
      {"description", m.Description},
      {"id", m.ID},
      {"name", m.Name},
      {"schema_string", m.SchemaString},
      {"partition_columns", std::move(partition_columns)},
      {"configuration", std::move(configuration)},
  };
  // A creation time the log does not record stays absent: 0 would read as a real time.
  if (m.CreatedTime) table.emplace("created_time", static_cast<double>(*m.CreatedTime));
  return table;
}

}  // namespace

Result<std::string> TableURL(std::string_view repository, std::string_view ref, std::string_view prefix) {
  if (!PlainBucketName(repository)) return Fail(errors::Errorf("invalid repository \"{}\"", repository));
  return fmt::format("vexmor://{}/{}/{}", repository, httpclient::PathEscape(ref), httpclient::PathEscape(prefix));
}

DeltaClient::DeltaClient(std::shared_ptr<const AccessProvider> access_provider, Context ctx)
    : accessProvider_(std::move(access_provider)),
      ctx_(std::move(ctx)),
      mux_(std::make_unique<deltorn::blob::URLMux>()) {
  auto props = accessProvider_->GetAccessProperties();
  if (!props) return;
  if (const auto* info = std::any_cast<AWSInfo>(&*props)) {
    deltorn::storage::RegisterS3CompatBucketURLOpener("vexmor", info->AWSProps, mux_.get());
  }
}

DeltaClient::~DeltaClient() = default;

Result<TableLog> DeltaClient::GetTable(std::string_view repository, std::string_view ref, std::string_view prefix,
                                       size_t max_bytes) const {
  auto props = accessProvider_->GetAccessProperties();
  if (!props) return Fail(props.error());
  if (std::any_cast<AWSInfo>(&*props) == nullptr) return Fail(errors::New("unimplemented provider"));
  auto url = TableURL(repository, ref, prefix);
  if (!url) return Fail(url.error());
  auto log = deltorn::ForTableWithMux(*url, "s3", deltorn::NewSystemClock(), mux_.get());
  if (!log) return Fail(log.error());
  const std::shared_ptr<deltorn::Snapshot> snapshot = (*log)->Snapshot();
  // A table without a log has nothing to export, and its metadata would be made up (a random
  // id): a wrong table path must not pass as an empty table.
  if (snapshot->Version() < 0) return Fail(errors::Errorf("no Delta log found for table at {}", prefix));
  auto earliest = snapshot->EarliestVersion();
  if (!earliest) return Fail(earliest.error());
  auto changes = (*log)->Changes(*earliest, false);
  if (!changes) return Fail(changes.error());

  TableLog table;
  size_t bytes = 0;
  for (;;) {
    auto next = (*changes)->Next();
    if (!next) {
      // Only the end of the changes ends the log: a failure would leave versions out of it.
      if (deltorn::iter::IsEOF(next.error())) break;
      return Fail(next.error());
    }
    const deltorn::VersionLogPtr& version = *next;
    auto actions = version->Actions();
    if (!actions) return Fail(actions.error());
    std::vector<std::string>& texts = table.versions[version->Version()];
    for (const auto& action : *actions) {
      // A line that does not encode would only fail later, as a script decodes it.
      auto text = deltorn::action::Json(action);
      if (!text) return Fail(text.error());
      bytes += text->size();
      if (bytes > max_bytes) {
        return Fail(errors::Errorf("the log of table {} is larger than the {} bytes the script may still allocate",
                                   prefix, max_bytes));
      }
      texts.push_back(*std::move(text));
    }
  }
  auto metadata = snapshot->Metadata();
  if (!metadata) return Fail(metadata.error());
  table.metadata = MetadataTable(*metadata);
  return table;
}

}  // namespace vexmor::actions::lua::formats
