#pragma once
// For tests of the default credential chain: the variables it reads, set for one test only.

#include <cstdlib>
#include <map>
#include <string>

namespace vexmor::azure::testing {

inline constexpr const char* kIdentityVariables[] = {
    "AZURE_TENANT_ID",      "AZURE_CLIENT_ID",   "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE",
    "AZURE_AUTHORITY_HOST", "IDENTITY_ENDPOINT", "IDENTITY_HEADER",     "AZURE_POD_IDENTITY_AUTHORITY_HOST"};

// Clears every variable of the chain, sets vars, and puts the earlier values back when it ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kIdentityVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : kIdentityVariables) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace vexmor::azure::testing
