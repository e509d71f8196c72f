// The extra authorities of ClientOptions::ca_file, added to the store that libcurl has filled with
// the system's before the handshake. libcurl here is built on OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/httpclient/transfer.h"

namespace vexmor::httpclient::internal {

namespace {

CURLcode AddAuthorities(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(path)->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Error ConfigureCAFile(CURL* h, const std::string& ca_file) {
  if (ca_file.empty()) return {};
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos) {
    return errors::New("an extra CA file needs libcurl built with OpenSSL");
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddAuthorities);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&ca_file));
  return {};
}

}  // namespace vexmor::httpclient::internal
