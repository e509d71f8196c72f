#pragma once
// The "gcloud" module: Google Cloud Storage clients for hook scripts, with one operation: writing
// the empty object that a Cloud Storage FUSE mount shows as a symbolic link.

#include <map>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::storage::gcloud {

inline const Error ErrInvalidGoogleCloudStorageURI = errors::New("invalid Google Cloud Storage URI");

// Registers "gcloud" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The link target of source under a mount table: its "from" prefix removed once, then joined
// under its "to" directory.
std::string SymlinkTarget(std::string_view source, const std::map<std::string, std::string>& mount);

}  // namespace vexmor::actions::lua::storage::gcloud
