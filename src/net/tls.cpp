/*
 * Turns PEM text, given directly or read from a file, into a TLS client context whose trust store
 * holds just the certificates found in that text, and reports how many were added.
 */
#include "net/tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/file.hpp"

namespace agent::net {

// Text without a usable certificate is no error here: the result then carries a root count of 0.
TlsConfig MakeTlsConfig(const std::string& pem, bool insecure) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  X509_STORE* store = X509_STORE_new();
  int roots = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Walk every PEM block; one that is not a certificate, or does not parse, is skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so a copy is passed and `data` stays valid for
      // the free below.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++roots;
        // The store took its own reference.
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error queued on this thread, which later TLS calls could
  // mistake for their own.
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx->native_handle(), store);  // the context owns the store now
  ctx->set_verify_mode(insecure ? ssl::verify_none : ssl::verify_peer);
  return TlsConfig{std::move(ctx), insecure, roots};
}

Result<TlsConfig> LoadTlsConfig(const std::string& cert_file, bool insecure) {
  auto pem = platform::ReadFile(cert_file, kMaxCertFile);
  if (!pem) return Fail(pem.error());
  return MakeTlsConfig(*pem, insecure);
}

}  // namespace agent::net
