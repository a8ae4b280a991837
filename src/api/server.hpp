// The local status API: a small HTTP/1.1 server on a unix stream socket or a TCP address that
// serves "/status" (the agent info file as compact JSON) and "/logs" (the device's system log).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::api {

// A listening address given as a URL: "unix:///var/run/agent.sock", "tcp://127.0.0.1:8080", or
// without a scheme "//127.0.0.1:8080".
struct ListenAddress {
  std::string scheme;  // lower case; "" when none was given
  std::string host;    // host:port
  std::string path;    // decoded
};

Result<ListenAddress> ParseListenAddress(std::string_view url);

// One server: all connections are served on one thread, each exchange bounded by a deadline.
class ApiServer {
 public:
  static constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(10);

  explicit ApiServer(std::chrono::milliseconds request_deadline = kRequestDeadline);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Returns once the server listens, or with the error that kept it from listening. A unix
  // socket file left at the path by an earlier run is removed first.
  Result<void> Start(const std::string& addr);
  // Closes the listening socket and every connection, joins the thread and removes the unix
  // socket file. The server can be started again.
  void Stop();

  // The TCP port listened on (useful after listening on port 0); 0 for a unix socket.
  std::uint16_t Port() const;

 private:
  struct Running;
  std::chrono::milliseconds request_deadline_;
  std::unique_ptr<Running> running_;
};

// Starts the agent's one local API server on the --api address.
Result<void> StartApiService(const std::string& addr);

}  // namespace agent::api
