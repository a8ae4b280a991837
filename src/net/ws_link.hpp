// A secure WebSocket link on the agent's I/O loop, reached from plain tasks through a small
// blocking facade.
//
// A Beast stream is not safe for calls from several threads, so each link runs on its own strand
// of the one I/O loop. Read, Write, Ping, WriteClose, SetReadDeadline and Close post to that
// strand and, where they wait, wait for the result. A read pump and a write pump can therefore use
// one link at the same time, while Beast sees at most one read, one write, one control frame and
// one close at a time. Every wait has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"
#include "net/tls.hpp"

namespace agent::net {

using Clock = std::chrono::steady_clock;

struct DialOptions {
  // The whole dial: name lookup, TCP connect, TLS handshake and the WebSocket upgrade.
  Clock::duration handshake_timeout = std::chrono::seconds(20);
  size_t read_limit = 4096;  // a longer message is a read error
  // Bytes of messages written out at once when several are queued (at least one TLS record's).
  size_t write_gather = 16384;
  // Called on the loop once the host and port are known, before the TCP connection is opened.
  std::function<void(const std::string& host_port)> on_connect{};
  // Control frames received from the peer, called on the loop. Pings are answered with a pong
  // carrying the same payload by the link itself.
  std::function<void(std::string_view payload)> on_ping{};
  std::function<void(std::string_view payload)> on_pong{};
};

struct Frame {
  std::string data;
  bool binary = false;
};

// One live WebSocket link, as the connection uses it (WsLink below; tests give fakes).
class Link {
 public:
  virtual ~Link() = default;
  // Blocks for the next data message. Fails on a network error, a close frame, an oversized
  // message, after Close, or when the read deadline passes ("i/o timeout").
  virtual Result<Frame> Read() = 0;
  // Writes one message as one frame, whatever its length. Fails when the deadline passes (the
  // link is then closed, since a half-written frame cannot be taken back).
  virtual Result<void> Write(std::string_view data, bool binary, Clock::time_point deadline) = 0;
  // Like Write, but returns once the message is queued, so that the next one can be made while
  // this one goes out; waits only while a few messages are queued already. A failure of a queued
  // write fails every later write with its text. Messages go out in the order of the calls.
  virtual Result<void> WriteAhead(std::string data, bool binary, Clock::time_point deadline) {
    return Write(data, binary, deadline);
  }
  // Sends a close frame with the code and waits for the peer's close frame, at most until the
  // deadline; the connection is closed in any case.
  virtual Result<void> WriteClose(uint16_t code, Clock::time_point deadline) = 0;
  // After this time a pending or later Read fails with "i/o timeout". Safe from any thread,
  // including from the control-frame callbacks.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Closes the network connection without a close frame; pending and later calls fail.
  virtual void Close() = 0;
};

// The outcome of a dial: the link, and the upgrade response as text.
struct Dialed {
  std::shared_ptr<Link> link;
  std::string response;
};

// A dial in flight. Cancel ends it at once: its callback then reports "operation cancelled"
// (unless it has already reported).
class DialAttempt {
 public:
  virtual ~DialAttempt() = default;
  virtual void Cancel() = 0;
};

class WsLink final : public Link {
 public:
  // Starts dialling the URL (wss only): name lookup, TCP, TLS (certificate and host name
  // checked unless the settings are insecure; SNI for host names, never for IP literals) and the
  // WebSocket upgrade, all within the handshake time-out. `done` is called once, on the loop.
  static std::shared_ptr<DialAttempt> DialAsync(platform::IoLoop& loop, const std::string& url,
                                                const TlsConfig& tls, DialOptions options,
                                                std::function<void(Result<Dialed>)> done);
  // The same, waiting for the outcome. Must not be called on the loop.
  static Result<Dialed> Dial(platform::IoLoop& loop, const std::string& url, const TlsConfig& tls,
                             DialOptions options);

  ~WsLink() override;
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  Result<Frame> Read() override;
  Result<void> Write(std::string_view data, bool binary, Clock::time_point deadline) override;
  Result<void> WriteAhead(std::string data, bool binary, Clock::time_point deadline) override;
  // Sends a ping control frame.
  Result<void> Ping(std::string_view payload, Clock::time_point deadline);
  Result<void> WriteClose(uint16_t code, Clock::time_point deadline) override;
  void SetReadDeadline(Clock::time_point deadline) override;
  void Close() override;

  struct Impl;

 private:
  explicit WsLink(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent::net
