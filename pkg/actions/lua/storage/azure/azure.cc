/*
 * Gives scripts reads, writes and deletes of Azure blobs, and a rewrite of blob URLs that is plain
 * text work. The module's blob_client builds one service client from an account and key and stores
 * it behind the functions of the table it returns. Each of those functions splits its
 * "container/name" argument, gets the service back through Blob and runs its operation under the
 * state's Context. Failures travel up as Result or Error values to the luart::Function wrapper.
 */
#include "pkg/actions/lua/storage/azure/azure.h"

#include <random>
#include <regex>

#include <fmt/format.h>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/handle.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/block/azure/client_cache.h"
#include "pkg/block/reader.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::storage::azure {
namespace {

namespace blob = block::azure;

// The first slash is the border, so "c/dir/b" is container "c" and name "dir/b".
struct BlobPath {
  std::string container;
  std::string name;
};

// Blocks of a streamed upload, as the client library stages them by default.
constexpr size_t kBlockSize = size_t{1} << 20;

// Ties the two ends together: PushClientTable stores the service under this name and Handle looks
// it up by the same one, so both must use this constant.
constexpr char kClientMeta[] = "vexmor.azure.client";

// One blob of the client table's service.
Result<blob::BlobClient> Blob(lua_State* L, const BlobPath& path) {
  // Fails when the function's upvalue no longer holds a live client, so each operation must check
  // the result before it uses the blob.
  auto service = util::Handle<blob::ServiceClient, kClientMeta>(L, "blob client");
  if (!service) return Fail(errors::Wrap(service.error(), "azure client"));
  return (*service)->NewContainerClient(path.container)->NewBlobClient(path.name);
}

const Context& HookContext(lua_State* L) { return luart::State::Of(L).context(); }

using util::CheckString;

Result<BlobPath> SplitPath(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return Fail(errors::Errorf("azure client: invalid path, missing container name from path: {}", path));
  }
  return BlobPath{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

Result<int> GetObject(lua_State* L) {
  auto path = SplitPath(CheckString(L, 1));
  if (!path) return Fail(path.error());
  auto blob_client = Blob(L, *path);
  if (!blob_client) return Fail(blob_client.error());
  auto rsp = blob_client->Download(HookContext(L), 0, 0);
  // Only a missing blob becomes the result pair "" and false. Any other failure, a missing
  // container among them, is raised as an error.
  if (!rsp && blob::HasErrorCode(rsp.error(), "BlobNotFound")) {
    lua_pushliteral(L, "");
    lua_pushboolean(L, 0);
    return 2;
  }
  if (!rsp) return Fail(rsp.error());
  // As the aws module's get_object: bounded by what the state may still allocate.
  auto data = block::ReadAll(**rsp, luart::State::Of(L).memory_headroom());
  // Dropped before the outcome is looked at, so a failed read releases the reader too.
  rsp->reset();
  if (!data) return Fail(data.error());
  if (auto r = util::DeepPush(L, *data); !r) return r;
  lua_pushboolean(L, 1);
  return 2;
}

// Stages the data in blocks and commits them, as a streaming upload does.
Error Upload(const Context& ctx, const blob::BlobClient& client, std::string_view data) {
  // A random prefix for each upload keeps its block ids apart from those of another upload to the
  // same blob, which could otherwise replace its staged blocks.
  std::mt19937_64 random(std::random_device{}());
  const std::string upload = fmt::format("{:016x}", random());
  std::vector<std::string> ids;
  // 2.5 MiB of data gives blocks of 1 MiB, 1 MiB and 0.5 MiB, as substr cuts the last one short.
  // Empty data stages nothing.
  for (size_t at = 0; at < data.size(); at += kBlockSize) {
    // The service wants all block ids of a blob to have one length, hence the fixed widths. The
    // number is the count before the push, so the first id ends in 00000000 before encoding.
    ids.push_back(text::Base64Encode(fmt::format("{}-{:08d}", upload, ids.size())));
    auto staged = client.StageBlock(ctx, ids.back(), data.substr(at, kBlockSize));
    if (!staged) return staged.error();
  }
  // Staged blocks become the blob's content only here, so a return from the loop above leaves an
  // existing blob as it was. An empty list commits a blob of zero bytes.
  auto committed = client.CommitBlockList(ctx, ids);
  return committed ? Error() : committed.error();
}

Result<int> PutObject(lua_State* L) {
  const std::string_view path_arg = CheckString(L, 1);
  const std::string_view data = CheckString(L, 2);
  auto path = SplitPath(path_arg);
  if (!path) return Fail(path.error());
  auto blob_client = Blob(L, *path);
  if (!blob_client) return Fail(blob_client.error());
  if (Error err = Upload(HookContext(L), *blob_client, data)) {
    return Fail(
        errors::Errorf("azure client: (container {}) (key {}): {}", path->container, path->name, err.Message()));
  }
  return 0;
}

Result<int> DeleteObject(lua_State* L) {
  auto path = SplitPath(CheckString(L, 1));
  if (!path) return Fail(path.error());
  auto blob_client = Blob(L, *path);
  if (!blob_client) return Fail(blob_client.error());
  if (Error err = blob_client->Delete(HookContext(L))) return Fail(err);
  return 0;
}

Result<int> BlobClient(lua_State* L) {
  const std::string_view account = CheckString(L, 1);
  const std::string_view key = CheckString(L, 2);
  block::params::Azure settings;
  settings.StorageAccount = std::string(account);
  settings.StorageAccessKey = std::string(key);
  blob::ServiceClientOptions options;
  // The slot is null unless a test filled it; the endpoint and HTTP client then keep their
  // defaults.
  if (const auto* o = static_cast<const ServiceOverrides*>(luart::State::Of(L).Host(&kServiceOverridesKey))) {
    settings.TestEndpointURL = o->endpoint;
    options.http = o->http;
  }
  auto service = blob::BuildAzureServiceClient(settings, options);
  if (!service) return Fail(service.error());
  const luaL_Reg functions[] = {
      {"get_object", luart::Function<GetObject>},
      {"put_object", luart::Function<PutObject>},
      {"delete_object", luart::Function<DeleteObject>},
      {nullptr, nullptr},
  };
  Error err = util::PushClientTable<blob::ServiceClient, kClientMeta>(L, *service, functions);
  if (err) return Fail(err);
  return 1;
}

Result<int> TransformPath(lua_State* L) {
  auto uri = ABFSSTransformPath(CheckString(L, 1));
  if (!uri) return Fail(uri.error());
  return util::DeepPush(L, *uri);
}

int OpenAzure(lua_State* L) {
  const luaL_Reg functions[] = {
      {"blob_client", luart::Function<BlobClient>},
      {"abfss_transform_path", luart::Function<TransformPath>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Result<std::string> ABFSSTransformPath(std::string_view url) {
  // Compiled once, on first use. The whole URL must match: the account takes letters, digits and
  // underscores, the container may be empty, and the path needs at least one character.
  static const std::regex pattern(R"(^https://([A-Za-z0-9_]+)\.(?:blob|adls)\.core\.windows\.net/([^/]*)/(.+)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(url.begin(), url.end(), m, pattern)) {
    return Fail(errors::Errorf("expected valid Azure https URL: {}", url));
  }
  // Container and account change places: group 2 goes before the "@" and group 1 after it.
  return fmt::format("abfss://{}@{}.dfs.core.windows.net/{}", m.str(2), m.str(1), m.str(3));
}

Error Open(lua_State* L) { return luart::OpenModule(L, "azure", OpenAzure); }

}  // namespace vexmor::actions::lua::storage::azure
