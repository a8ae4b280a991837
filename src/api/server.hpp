// The local status API: a small HTTP/1.1 server on a unix stream socket or a TCP address that
// serves "/status" (the agent info file as compact JSON) and "/logs" (the device's system log).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "info/info.hpp"
#include "platform/error.hpp"
#include "platform/io_loop.hpp"

namespace agent::api {

// A listening address given as a URL: "unix:///var/run/agent.sock", "tcp://127.0.0.1:8080", or
// without a scheme "//127.0.0.1:8080".
struct ListenAddress {
  std::string scheme;  // lower case; "" when none was given
  std::string host;    // host:port, an IPv6 host in brackets
  std::string path;    // decoded
};

Result<ListenAddress> ParseListenAddress(std::string_view url);

// What a local client may hold of the server.
struct ApiServerLimits {
  // Reading one request and writing its answer; a slower client is cut off.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Connections served at once; beyond it a new client takes the place of the session idle or
  // slow for longest.
  std::size_t max_sessions = 16;
  // "/logs" answers streamed at once; beyond it a request gets 503 and a clear text.
  std::size_t max_log_streams = 4;
  // The pause after an accept that failed for want of a descriptor or memory.
  std::chrono::milliseconds accept_retry = std::chrono::seconds(1);
};

// One server on the agent's I/O loop (no thread of its own); every socket is close-on-exec.
// "/status" reads the agent info through `info`, which must outlive the server. Start-up owns the
// agent's one server; its destructor stops it.
class ApiServer {
 public:
  ApiServer(platform::IoLoop& loop, const info::InfoPort& info, ApiServerLimits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Returns once the server listens, or with the error that kept it from listening. A unix
  // socket left at the path by an earlier run is removed first; any other file there is left
  // alone and the start fails.
  Result<void> Start(const std::string& addr);
  // Closes the listening socket and every connection, and removes the unix socket (only if the
  // path still holds the socket this server made). The server can be started again.
  void Stop();

  // The TCP port listened on (useful after listening on port 0); 0 for a unix socket.
  std::uint16_t Port() const;

 private:
  struct Running;
  platform::IoLoop& loop_;
  const info::InfoPort& info_;
  ApiServerLimits limits_;
  mutable std::mutex m_;
  std::unique_ptr<Running> running_;
};

}  // namespace agent::api
