/*
 * Runs the client against a real TLS handshake on loopback, to pin down which certificates it
 * accepts and how a refusal is reported. TLSServer makes a key and certificate, writes the
 * certificate to a temporary PEM file and answers through OpenSSL on connections that
 * ScriptedServer hands to Serve. Each test starts a server of its own and calls Get with different
 * ClientOptions, so the options alone decide whether the same kind of peer is accepted.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/httpclient/client.h"
#include "platform/httpclient/errors.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::httpclient {
namespace {

// A certificate for 127.0.0.1 signed by its own key, fit to be its own authority.
X509* SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that may carry the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to an hour from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what lets a verifier take the certificate as its own issuer.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The client connects to an IP address, which is matched against an IP entry of the alternative
  // names. CA:TRUE lets the certificate act as an authority when it is loaded from the CA file.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers all the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

// An HTTPS server on loopback with a fresh self-signed certificate for 127.0.0.1, which no system
// store trusts. Answers every request "ok"; one connection at a time.
class TLSServer {
 public:
  TLSServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = SelfSigned(key_);

    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    ca_file_ =
        (std::filesystem::temp_directory_path() / ("httpclient-ca-" + std::to_string(getpid()) + ".pem")).string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert_);
    SSL_CTX_use_PrivateKey(ssl_, key_);
    server_ = std::make_unique<test::httptest::ScriptedServer>([this](int fd) { Serve(fd); });
  }
  ~TLSServer() {
    // Members are destroyed only after this body has run, so their order alone would not help
    // here: without the explicit reset, Serve could still be using ssl_ when it is freed.
    server_.reset();
    SSL_CTX_free(ssl_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
    std::filesystem::remove(ca_file_);
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->Port()); }
  // The certificate in PEM, to be trusted as its own authority.
  const std::string& CAFile() const { return ca_file_; }

 private:
  void Serve(int fd) {
    // A client that connects and then stays silent ends the read after five seconds instead of
    // holding the server for good.
    timeval five{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    SSL* tls = SSL_new(ssl_);
    SSL_set_fd(tls, fd);
    if (SSL_accept(tls) == 1) {  // fails when the client refuses the certificate
      std::string head;
      char buf[1024];
      // The blank line may be split between two reads, so the search runs over everything received
      // so far.
      while (!head.contains("\r\n\r\n")) {
        const int n = SSL_read(tls, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(tls, kAnswer.data(), static_cast<int>(kAnswer.size()));
      SSL_shutdown(tls);
    }
    // Leaves fd open: SSL_set_fd does not pass ownership of the descriptor.
    SSL_free(tls);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ssl_ = nullptr;
  std::string ca_file_;
  std::unique_ptr<test::httptest::ScriptedServer> server_;  // last: stopped before the TLS state goes
};

Result<std::string> Get(const ClientOptions& options, const std::string& url) {
  Request req;
  req.method = "GET";
  req.url = ParseURL(url).value();
  // The client is not kept past this statement, yet the body is read after it: the exchange holds
  // the connection pool itself.
  auto rsp = NewClient(options)->Do(std::move(req));
  if (!rsp) return Fail(rsp.error());
  return ReadAllAndClose((*rsp)->body.get());
}

TEST(TLS, PeersAreVerifiedUnlessTheInsecureSettingIsNamed) {
  TLSServer server;
  auto untrusted = Get({}, server.URL() + "/x");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(errors::Is(untrusted.error(), ErrUntrustedCertificate)) << untrusted.error().Message();
  EXPECT_TRUE(errors::Is(untrusted.error(), ErrTLS)) << untrusted.error().Message();
  EXPECT_TRUE(untrusted.error().Message().starts_with("Get \"" + server.URL() + "/x\": "))
      << untrusted.error().Message();

  auto insecure = Get({.insecure_skip_verify = true}, server.URL() + "/x");
  ASSERT_TRUE(insecure) << insecure.error().Message();
  EXPECT_EQ(*insecure, "ok");
}

TEST(TLS, AnExtraAuthorityFileIsTrusted) {
  TLSServer server;
  auto trusted = Get({.ca_file = server.CAFile()}, server.URL() + "/x");
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, "ok");

  // The file is opened during the handshake, not when the client is built, so a missing one
  // surfaces as a failed request. AddAuthorities returns CURLE_SSL_CACERT_BADFILE, which is
  // classed with the untrusted certificates.
  auto missing = Get({.ca_file = server.CAFile() + ".missing"}, server.URL() + "/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrUntrustedCertificate)) << missing.error().Message();
}

}  // namespace
}  // namespace vexmor::httpclient
