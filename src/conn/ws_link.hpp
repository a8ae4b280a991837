// A secure WebSocket link reached from plain tasks through a small blocking facade.
//
// A Beast stream is not safe for calls from several threads, so every link runs its I/O on an
// io_context of its own, served by one thread (an implicit strand). Read, Write, SetReadDeadline
// and Close post to that thread and, where they wait, wait for the result. A read pump and a
// write pump can therefore use one link at the same time, while Beast sees at most one read,
// one write and one control frame at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/tls.hpp"

namespace agent::conn {

struct Url {
  std::string scheme;  // "wss" or "ws"
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// Parses ws:// and wss:// URLs; the port defaults to 443 (wss) or 80 (ws).
Result<Url> ParseUrl(std::string_view url);

struct DialOptions {
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(20);
  size_t read_limit = 4096;  // a longer message is a read error
  // Called once the host and port are known, before the TCP connection is opened.
  std::function<void(const std::string& host_port)> on_connect;
  // Control frames received from the peer (on the link's I/O thread). Pings are answered with
  // a pong carrying the same payload by the link itself.
  std::function<void(std::string_view payload)> on_ping;
  std::function<void(std::string_view payload)> on_pong;
};

struct Frame {
  std::string data;
  bool binary = false;
};

class WsLink {
 public:
  // Dials the URL: TCP, TLS (certificate and host name checked unless the settings are
  // insecure) and the WebSocket upgrade, all within the handshake time-out. On success,
  // `response` (if given) receives the upgrade response as text.
  static Result<std::shared_ptr<WsLink>> Dial(const std::string& url, const platform::TlsConfig& tls,
                                              DialOptions options, std::string* response = nullptr);

  ~WsLink();
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  // Blocks for the next data message. Fails on a network error, a close frame, an oversized
  // message, or when the read deadline passes ("i/o timeout").
  Result<Frame> Read();
  // Writes one message; no deadline.
  Result<void> Write(std::string_view data, bool binary = false);
  // Sends a ping control frame.
  Result<void> Ping(std::string_view payload);
  // Sends a close frame with the code, waiting at most until the deadline.
  Result<void> WriteClose(uint16_t code, std::chrono::steady_clock::time_point deadline);
  // After this time a pending or later Read fails with "i/o timeout". Safe from any thread,
  // including from the control-frame callbacks.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Closes the network connection without a close frame; pending operations fail.
  void Close();

 private:
  struct Impl;
  explicit WsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::conn
