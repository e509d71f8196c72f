/*
 * Stores a link target, worked out from a source path and a mount table, as metadata on an empty
 * Cloud Storage object. The module's gs_client only keeps the credentials text as the upvalue of
 * write_fuse_symlink, so bad credentials show up at the first write and not when the client table
 * is made. A write checks the mount table, then the credentials, then the destination, and the
 * first failure decides the message. Each write builds its own storage client.
 */
#include "pkg/actions/lua/storage/gcloud/gcloud.h"

#include "pkg/actions/lua/path/path.h"
#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/json_value.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/gcs/client.h"
#include "platform/httpclient/url.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::storage::gcloud {
namespace {

using util::CheckString;

struct Object {
  std::string bucket;
  std::string name;
};

Result<Object> ParseDestination(std::string_view destination) {
  auto uri = httpclient::ParseURL(destination);
  if (!uri) {
    // The sentinel goes along as a cause, so a caller can still recognize the error behind the
    // longer text.
    return Fail(errors::WithCauses(
        fmt::format("unable to parse URI: {}: {}", destination, ErrInvalidGoogleCloudStorageURI.Message()),
        {ErrInvalidGoogleCloudStorageURI}));
  }
  if (uri->scheme != "gs") return Fail(ErrInvalidGoogleCloudStorageURI);
  auto path = httpclient::Unescape(uri->escaped_path);
  if (!path) return Fail(ErrInvalidGoogleCloudStorageURI);
  // Object names don't start with the URL's separator. Just one slash goes, so a path of "//x"
  // names the object "/x".
  if (path->starts_with('/')) path->erase(0, 1);
  return Object{uri->host, *std::move(path)};
}

Result<int> WriteFuseSymlink(lua_State* L) {
  const std::string_view source = CheckString(L, 1);
  const std::string_view destination = CheckString(L, 2);
  // Checked ahead of the pull so that a missing argument is reported as "got no value".
  if (!lua_istable(L, 3)) {
    return Fail(errors::Errorf("could not read mount info: table expected, got {}", luaL_typename(L, 3)));
  }
  auto mount = util::PullStringTable(L, 3);
  if (!mount) return Fail(errors::Errorf("could not read mount info: {}", mount.error().Message()));
  const std::string target = SymlinkTarget(source, *mount);

  size_t json_len = 0;
  // A value that is not a string gives null and length 0, which ends up as empty credentials and
  // is refused below.
  const char* json = lua_tolstring(L, lua_upvalueindex(1), &json_len);
  const std::string credentials(json == nullptr ? "" : json, json_len);
  // The script's text becomes a tree outside the interpreter's accounting, beside its copy here.
  if (!util::JSONTreeFits(credentials, util::RoomBeside(L, credentials.size()))) {
    return Fail(errors::New("could not initialize google storage client: not enough memory"));
  }
  // Only the script's own account: empty credentials must not fall back to the server's.
  auto account = gcs::ParseServiceAccountJSON(credentials);
  // The parsed account serves only as a check; the options are built from the text itself, and
  // only if that check passed.
  auto options = account ? gcs::OptionsFromCredentials("", credentials) : Fail(account.error());
  if (!options)
    return Fail(errors::Errorf("could not initialize google storage client: {}", options.error().Message()));
  gcs::Client client(*std::move(options));
  auto object = ParseDestination(destination);
  if (!object) {
    return Fail(errors::Errorf("could not parse destination object \"{}\": {}", destination, object.error().Message()));
  }
  const Context& ctx = luart::State::Of(L).context();
  // Nothing is written before Close, so the object has zero bytes and the target lives in its
  // metadata. With no generation condition, an existing object of that name is replaced.
  auto writer = client.NewWriter(ctx, object->bucket, object->name,
                                 {.Key = std::nullopt,
                                  .KMSKeyName = "",
                                  .Metadata = {{"gcsfuse_symlink_target", target}},
                                  .IfGenerationMatch = std::nullopt});
  // The upload is complete only once Close succeeds. A writer that could not be made takes the
  // same path and is reported with the same message.
  Result<gcs::ObjectAttrs> closed = writer ? (*writer)->Close() : Fail(writer.error());
  (void)client.Close();
  if (!closed) return Fail(errors::Errorf("could not close object \"{}\": {}", destination, closed.error().Message()));
  return 0;
}

Result<int> GSClient(lua_State* L) {
  CheckString(L, 1);
  // Drops extra arguments, since the protected call below takes exactly one value, the
  // credentials.
  lua_settop(L, 1);
  const luaL_Reg functions[] = {
      {"write_fuse_symlink", luart::Function<WriteFuseSymlink>},
      {nullptr, nullptr},
  };
  Error err = luart::Protected(L, 1, 1, [&](lua_State* S) {
    // The credentials are the functions' upvalue, not a field a script could print.
    lua_newtable(S);
    // Moves the table under the credentials, because luaL_setfuncs expects the upvalue on top. It
    // pops that value and leaves the table as the one result.
    lua_insert(S, 1);
    luaL_setfuncs(S, functions, 1);
    return 1;
  });
  if (err) return Fail(err);
  return 1;
}

int OpenGCloud(lua_State* L) {
  const luaL_Reg functions[] = {
      {"gs_client", luart::Function<GSClient>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string SymlinkTarget(std::string_view source, const std::map<std::string, std::string>& mount) {
  if (const auto from = mount.find("from"); from != mount.end() && source.starts_with(from->second)) {
    source.remove_prefix(from->second.size());
  }
  const auto to = mount.find("to");
  // Without "to" the rest stays relative: "repo/main/tables/t" with "from" as "repo/" gives
  // "main/tables/t".
  if (to == mount.end()) return std::string(source);
  // Join supplies or merges the slashes, so "/mnt/lake" with "/tables/t" and "/mnt/lake/" with
  // "tables/t" both give "/mnt/lake/tables/t".
  return path::Join("/", {to->second, source});
}

Error Open(lua_State* L) { return luart::OpenModule(L, "gcloud", OpenGCloud); }

}  // namespace vexmor::actions::lua::storage::gcloud
