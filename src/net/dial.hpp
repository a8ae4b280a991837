// The one dial step of every TLS client of the agent: name lookup, TCP connect and the TLS
// handshake, all within one deadline, on a strand of the agent's one I/O loop.
//
// The peer's certificate and host name are checked unless the settings are insecure; a host name
// is sent as the server name (SNI), an IP literal never is. Errors name the stage that failed:
// "dial tcp: lookup <host>: <reason>", "dial tcp <host:port>: <reason>" and "tls: <reason>",
// with "i/o timeout" as the reason once the deadline has passed.
//
// TlsStream below is a dialed connection reached from a plain task through a small blocking
// facade (write, read, close), for short exchanges such as the VPN bridge's administration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "net/tls.hpp"
#include "platform/error.hpp"
#include "platform/io_loop.hpp"
#include "platform/url.hpp"

namespace agent::net {

using Clock = std::chrono::steady_clock;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct DialRequest {
  std::string host{};  // a host name or an IP literal (IPv6 without brackets)
  std::string port{};
  bool insecure = false;  // no check of the certificate and host name
  Clock::time_point deadline{};
  // TCP keep-alive: idle time and probe interval, when set.
  std::optional<std::chrono::seconds> keepalive{};
  // Called on the strand once the host and port are known, before the lookup.
  std::function<void(const std::string& host_port)> on_connect{};
};

// One dial in flight, driven on the socket's strand.
class TlsDial {
 public:
  virtual ~TlsDial() = default;
  // On the strand: ends the dial without calling its callback; the socket is left to its owner.
  virtual void Abandon() = 0;
};

// Starts dialling `socket` (owned by the caller, kept alive through the pointer until the dial
// has ended). `done` is called once, on the strand, unless the dial is abandoned.
std::shared_ptr<TlsDial> StartTlsDial(const Strand& strand, std::shared_ptr<TlsSocket> socket, DialRequest request,
                                      std::function<void(Result<void>)> done);

// A dialed TLS connection with a blocking facade. Calls come from one task at a time; each waits
// at most until its deadline, after which the connection is closed (a half-done TLS record cannot
// be taken back).
class TlsStream {
 public:
  // Dials host:port; must not be called on the loop.
  static Result<std::unique_ptr<TlsStream>> Dial(platform::IoLoop& loop, const TlsConfig& tls, DialRequest request);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<void> Write(std::string_view data, Clock::time_point deadline);
  // Up to `max` bytes as they arrive; nothing once the peer has ended the connection.
  Result<std::optional<std::string>> Read(size_t max, Clock::time_point deadline);
  void Close();

  struct Impl;

 private:
  explicit TlsStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens and closes a TCP connection to host:port (an IP literal) within the time-out.
Result<void> ProbeTcp(platform::IoLoop& loop, const std::string& host, uint16_t port, Clock::duration timeout);

}  // namespace agent::net
