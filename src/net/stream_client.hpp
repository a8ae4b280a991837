// The stream client: one secure WebSocket connection to a stream endpoint of the service (a
// remote shell session's "/streams" link), over TCP or over a local unix socket, that lives
// entirely on the agent's one I/O loop.
//
// There is no thread per connection and none per direction: the read side and the write side are
// asynchronous operations on the connection's strand. Data messages are handed to the owner's
// message callback on the loop; outgoing messages wait in a send queue of 256 that is drained one
// frame per message (binary frames, or text frames when asked).
//
// Around that the client keeps:
// - a state with a change callback (Pending, Connected, Failed, Closing, Closed); once Closed,
//   further changes are ignored;
// - the last time of each kind of frame event (LastMessageInfo);
// - an accumulated error text: "a" then "b" reads "a, b"; Connect clears it;
// - an optional ping/pong exchange: when on, a ping goes out after a full ping period in which no
//   ping, pong or data message arrived, and pings from the peer are answered; when off, pings
//   from the peer get no answer at all and change no recorded time;
// - an optional keepalive: an unsolicited empty pong after a full period in which no data
//   message went either way.
//
// Closing: a local Close (when Connected) moves to Closing, lets queued writes drain (at most the
// pending-write wait), sends a close frame and moves to Closed. A close frame from the peer is
// answered with a close frame whose payload is the peer's code as two bytes (empty when the peer
// sent no code), and the client then closes as above. There is no read timeout: a peer may stay
// silent for ever. A peer that stops reading, though, ends the connection once a write has waited
// for the write deadline (30 s).
//
// Threads and callbacks: every public function may be called from any thread, the loop included,
// and none blocks. Callbacks run on the loop, never inside a call to the client and never with a
// lock of the client's held, so they may call back into the client freely. State callbacks come
// in the order of the changes.
//
// Lifetime: a client serves one connection and is never reconnected. Destroying it ends the
// connection at once; no callback starts after the destructor returns (called on the loop; from
// another thread, a callback already running may still finish).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"

namespace agent::net {

// The connection states, with their numbers as the service's tools show them.
enum class ConnectionState : int32_t {
  kPending = 0,
  kConnected = 1,
  kFailed = 2,
  kClosing = 3,
  kClosed = 4,
};
// "Pending", "Connected", "Failed", "Closing", "Closed"; "Unknown" for any other value.
std::string_view StateText(ConnectionState state);

// The kinds of frame event whose last time is kept (the stream protocol's "MessageType", which
// has nothing to do with the management message types).
enum class FrameEvent : int {
  kConnectionStarted = 1,  // the WebSocket handshake succeeded
  kPingReceived = 2,       // (ping/pong exchange on)
  kPongReceived = 3,       // (ping/pong exchange on)
  kPingSent = 4,
  kPongSent = 5,          // a pong in answer to a ping
  kMessageReceived = 6,   // a data message was read; set to the creation time when the client is made
  kMessageSent = 7,       // a data message was written
};
// "connectionStarted", "pingReceived", ...; "Unknown" for any other value.
std::string_view FrameEventText(FrameEvent event);

using FrameTimes = std::map<FrameEvent, std::chrono::system_clock::time_point>;

// An error text that accumulates: setting "" clears it, a first text is stored, a later one is
// appended as "<old>, <new>". Safe from any thread.
class ErrorText {
 public:
  void Set(std::string_view text);
  std::string Get() const;

 private:
  mutable std::mutex m_;
  std::string text_;
};

// Where a stream address leads.
struct StreamAddress {
  std::string scheme;
  bool unix_socket = false;
  std::string host;    // the host name or IP literal; the socket's path for a unix socket
  std::string port;    // "" for a unix socket
  std::string target;  // the request target: path and query, "/" when empty
};

// Parses a stream address. An address that holds "unix" or "UNIX" anywhere must have the form
// "<scheme>://<anything>://<socket path ending in "sock"><request path>", with "sock" occurring
// once in the part after the second "://", else the error is "Error parsing address (<address>)".
// Any other address is parsed as an ordinary URL, and its parse error is returned as it is.
Result<StreamAddress> ParseStreamAddress(std::string_view address);

// The proxy named by the environment as String shows it: HTTPS_PROXY or https_proxy, else
// HTTP_PROXY or http_proxy, else "".
std::string ProxyText();

// Capacity of the send queue.
inline constexpr size_t kStreamQueueSize = 256;

// Every duration the client waits for; tests shrink them.
struct StreamTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration dial_timeout = std::chrono::seconds(20);       // name lookup, TCP or unix connect, TLS
  Duration handshake_timeout = std::chrono::seconds(20);  // the WebSocket upgrade
  Duration ping_period = std::chrono::seconds(9);         // silence needed before a ping
  Duration write_timeout = std::chrono::seconds(30);      // a data frame or a pong answer
  Duration keepalive_pong_timeout = std::chrono::seconds(5);
  Duration close_echo_timeout = std::chrono::seconds(2);   // the answer to the peer's close
  Duration final_close_timeout = std::chrono::seconds(1);  // the close frame as the client ends
  Duration pending_write_wait = std::chrono::seconds(10);  // how long Close lets queued writes drain
};

class StreamClient {
 public:
  using StateCallback = std::function<void(ConnectionState)>;
  // One data message, as it arrived.
  using MessageCallback = std::function<void(std::string data)>;
  // Once per Connect: the dial's error, or how the connection ended: success for a local close,
  // the end of input or a peer's close without a code; an error for a read or write failure and
  // for a peer's close with a code ("websocket: close 1000").
  using EndCallback = std::function<void(Result<void>)>;

  struct Options {
    bool text_frames = false;  // data messages go out as text frames, else as binary frames
    bool ping_pong = true;     // the ping/pong exchange
    size_t read_limit = 64 * 1024;  // a longer incoming message is a read error
    StreamTimings timings;
  };

  // Makes a client in state Closed. `cert_pem` holds the trusted roots; with neither roots nor
  // `insecure` the error is "no certificate info specified". The address is parsed by Connect.
  static Result<std::unique_ptr<StreamClient>> Make(platform::IoLoop& loop, std::string address,
                                                    const std::string& cert_pem, bool insecure, Options options);
  // Binary data frames and no ping/pong exchange: the client of a remote shell session.
  static Result<std::unique_ptr<StreamClient>> NewClientWithoutPingPong(platform::IoLoop& loop, std::string address,
                                                                        const std::string& cert_pem, bool insecure,
                                                                        StreamTimings timings = {});

  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Starts the connection: the state becomes Pending (without a callback), the error text is
  // cleared, and the address is dialed. The outcome arrives through the callbacks: Connected, or
  // Failed with the error text holding "Connect error: <error>" and `on_end` called with the
  // error. Only the first call of a client dials; a later one reports "already connected" to its
  // `on_end`.
  void Connect(StateCallback on_state, MessageCallback on_message, EndCallback on_end = {});
  // Replaces the state callback.
  void RegisterCallback(StateCallback on_state);

  // Queues one message. Fails with "Not connected" unless Connected, and with "Send queue full"
  // while 256 messages wait; nothing is queued then. Never blocks.
  Result<void> Send(std::string data);
  // Calls `fn` once on the loop as soon as the send queue has room again, or once the client is
  // no longer Connected (Send then tells why). Replaces a previous wish.
  void WhenSendRoom(std::function<void()> fn);
  // Messages waiting in the send queue or being written.
  size_t Pending() const;

  // Receive back-pressure: while paused, no further message is read from the peer (a message
  // already read is still delivered).
  void PauseReceive();
  void ResumeReceive();

  // When Connected: Closing, queued writes drain, a close frame goes out, Closed. Otherwise
  // nothing happens. Both names do the same.
  void Close();
  void Disconnect();

  // Starts the keepalive (once per client): an empty pong after every full period without data
  // messages either way. InhibitKeepalive restarts the period; StopKeepalive ends it for good.
  void StartKeepalive(std::chrono::steady_clock::duration period);
  void InhibitKeepalive();
  void StopKeepalive();

  // Turns the ping/pong exchange off from now on.
  void DisablePingPong();

  ConnectionState State() const;
  bool IsConnected() const;
  // Not connected: Pending, Failed and Closing count as closed.
  bool IsClosed() const;
  FrameTimes LastMessageInfo() const;
  // The local and peer addresses of the current connection, "" when there is none.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;
  // The accumulated error text.
  std::string ErrorString() const;
  // "WSSClient {address:<address>, proxy:<proxy>, state:<state>, err:<error text>}".
  std::string String() const;

  struct Impl;

 private:
  explicit StreamClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent::net
