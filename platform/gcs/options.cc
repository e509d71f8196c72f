#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/gcs/client.h"
#include "platform/httpclient/client.h"

namespace vexmor::gcs {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The e-mail of the host's default service account, when a metadata server answers. Off Google
// hosts nothing answers at the link-local address, so the probe is cut short; a server named by
// GCE_METADATA_HOST gets the same time.
std::optional<std::string> DefaultAccountEmail(httpclient::Doer& http) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(3));
  auto email = ReadMetadata(ctx, http, MetadataHost(), "instance/service-accounts/default/email");
  if (!email || email->empty() || email->size() > 1024) return std::nullopt;
  return *std::move(email);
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
    if (!Env("STORAGE_EMULATOR_HOST").empty()) {
      options.Tokens = NoAuth();
      return options;
    }
    // On a Google host the metadata server speaks for the host's service account: it issues its
    // tokens and names it, and the IAM credentials service signs for it.
    if (auto email = DefaultAccountEmail(*options.HTTP)) {
      const std::string host = MetadataHost();
      options.Tokens = NewMetadataTokenSource(host, options.HTTP);
      options.Signer = ServiceAccount{
          .ClientEmail = *email, .PrivateKeyPEM = "", .PrivateKeyID = "", .TokenURI = "", .ProjectID = ""};
      return options;
    }
    return Fail(
        errors::WithCauses("google: could not find default credentials: set blockstore.gs.credentials_file, "
                           "blockstore.gs.credentials_json or GOOGLE_APPLICATION_CREDENTIALS, or run on a Google "
                           "host with a metadata server",
                           {ErrInvalidCredentials}));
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
