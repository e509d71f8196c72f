#include <cstdlib>

#include "platform/gcs/client.h"
#include "platform/httpclient/client.h"

namespace vexmor::gcs {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Result<ClientOptions> OptionsFromCredentials(const std::string& credentials_file, const std::string& credentials_json) {
  ClientOptions options;
  options.HTTP = httpclient::NewClient({});
  if (const std::string emulator = Env("STORAGE_EMULATOR_HOST"); !emulator.empty()) {
    options.Endpoint = emulator.find("://") != std::string::npos ? emulator : "http://" + emulator;
  }
  const std::string from_env = Env("GOOGLE_APPLICATION_CREDENTIALS");
  if (credentials_file.empty() && credentials_json.empty() && from_env.empty()) {
    if (Env("STORAGE_EMULATOR_HOST").empty()) {
      return Fail(
          errors::WithCauses("google: could not find default credentials: set blockstore.gs.credentials_file, "
                             "blockstore.gs.credentials_json or GOOGLE_APPLICATION_CREDENTIALS",
                             {ErrInvalidCredentials}));
    }
    options.Tokens = NoAuth();
    return options;
  }
  auto account = !credentials_file.empty()   ? ReadServiceAccountFile(credentials_file)
                 : !credentials_json.empty() ? ParseServiceAccountJSON(credentials_json)
                                             : ReadServiceAccountFile(from_env);
  if (!account) return Fail(account.error());
  options.Tokens = NewServiceAccountTokenSource(*account, options.HTTP);
  options.Signer = *std::move(account);
  return options;
}

}  // namespace vexmor::gcs
