// TLS client settings shared by every link to the management service: the trusted roots are
// exactly the certificates of the PEM file given at start-up; the server's certificate and host
// name are checked unless the operator asked to skip the check (--insecure).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

#include "platform/error.hpp"

namespace agent::net {

struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  bool insecure = false;
  int roots = 0;  // certificates taken from the file
};

// Longest certificate file read: a whole system bundle of roots is a few hundred KiB.
inline constexpr size_t kMaxCertFile = 4 << 20;

// Builds the settings from the raw bytes of a PEM file. Certificates that do not parse are
// skipped; a file without any gives an empty set of roots.
TlsConfig MakeTlsConfig(const std::string& pem, bool insecure);

// Reads the file and builds the settings; fails when the file cannot be read.
Result<TlsConfig> LoadTlsConfig(const std::string& cert_file, bool insecure);

}  // namespace agent::net
