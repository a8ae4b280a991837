// A short-lived TLS client connection for the VPN bridge's administration port on the loopback
// address. Every operation waits at most until its deadline; the connection is used from one
// task at a time and closed when its owner is done.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::vpn {

using Clock = std::chrono::steady_clock;

// Opens and closes a TCP connection to host:port (an IP literal) within the time-out.
Result<void> ProbeTcp(const std::string& host, uint16_t port, Clock::duration timeout);

class TlsConn {
 public:
  // TCP to host:port (an IP literal), keep-alive probes every second, then the TLS handshake.
  // The server's certificate is not checked: the peer is the bridge on this device.
  static Result<std::unique_ptr<TlsConn>> Dial(const std::string& host, uint16_t port, Clock::time_point deadline);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<void> Write(std::string_view data, Clock::time_point deadline);
  // Up to `max` bytes as they arrive; nothing once the peer has closed the connection.
  Result<std::optional<std::string>> Read(size_t max, Clock::time_point deadline);
  void Close();

 private:
  struct Impl;
  explicit TlsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::vpn
