/*
 * Runs one WebSocket connection over TLS from dial to close, with its socket work on one strand.
 * The public calls touch shared data under a mutex or through atomics and post the rest to the
 * strand. Control passes from the dial through the upgrade to Connected, which starts the read
 * loop, the ping timer and the writer. Messages come in through OnRead and go out from Send
 * through the queue to Write. Failures and closes meet in Finish, which takes effect once, so a
 * client connects once and is not reused.
 */
#include "net/stream_client.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "net/dial.hpp"
#include "net/tls.hpp"
#include "net/ws_stream.hpp"
#include "platform/url.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using SystemClock = std::chrono::system_clock;

std::string_view StateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::kPending:
      return "Pending";
    case ConnectionState::kConnected:
      return "Connected";
    case ConnectionState::kFailed:
      return "Failed";
    case ConnectionState::kClosing:
      return "Closing";
    case ConnectionState::kClosed:
      return "Closed";
  }
  // Reached only by a value outside the enumeration. Without a default case, a compiler that
  // checks switches can point out an enumerator that was added and not named here.
  return "Unknown";
}

std::string_view FrameEventText(FrameEvent event) {
  switch (event) {
    case FrameEvent::kConnectionStarted:
      return "connectionStarted";
    case FrameEvent::kPingReceived:
      return "pingReceived";
    case FrameEvent::kPongReceived:
      return "pongReceived";
    case FrameEvent::kPingSent:
      return "pingSent";
    case FrameEvent::kPongSent:
      return "pongSent";
    case FrameEvent::kMessageReceived:
      return "messageReceived";
    case FrameEvent::kMessageSent:
      return "messageSent";
  }
  return "Unknown";
}

// Errors add up until an empty text clears them: "Connect error: a" followed by "Read error: b"
// reads "Connect error: a, Read error: b".
void ErrorText::Set(std::string_view text) {
  std::lock_guard lock(m_);
  if (text.empty() || text_.empty()) {
    text_ = text;
  } else {
    text_ = fmt::format("{}, {}", text_, text);
  }
}

std::string ErrorText::Get() const {
  std::lock_guard lock(m_);
  return text_;
}

Result<StreamAddress> ParseStreamAddress(std::string_view address) {
  if (address.find("unix") != std::string_view::npos || address.find("UNIX") != std::string_view::npos) {
    auto bad = [&] { return Fail(fmt::format("Error parsing address ({})", address)); };
    constexpr std::string_view kSep = "://";
    const size_t first = address.find(kSep);
    if (first == std::string_view::npos) return bad();
    const size_t second = address.find(kSep, first + kSep.size());
    if (second == std::string_view::npos) return bad();
    const std::string_view rest = address.substr(second + kSep.size());
    if (rest.find(kSep) != std::string_view::npos) return bad();
    constexpr std::string_view kSock = "sock";
    const size_t sock = rest.find(kSock);
    // The end of "sock" marks where the path stops and the target starts, so it must occur exactly
    // once: "/run/socks/a.sock" is refused, since the split would be ambiguous.
    if (sock == std::string_view::npos || rest.find(kSock, sock + kSock.size()) != std::string_view::npos) return bad();
    const size_t split = sock + kSock.size();
    StreamAddress out;
    out.scheme = address.substr(0, first);
    out.unix_socket = true;
    out.host = rest.substr(0, split);
    out.target = rest.substr(split);
    if (out.target.empty()) out.target = "/";
    return out;
  }
  auto url = platform::ParseUrl(address);
  if (!url) return Fail(url.error());
  // Only wss gets a default port. Another scheme may leave here with an empty port, and StartDial
  // then refuses it by its scheme.
  return StreamAddress{.scheme = url->scheme,
                       .unix_socket = false,
                       .host = url->host,
                       .port = url->port.empty() && url->scheme == "wss" ? "443" : url->port,
                       .target = url->target};
}

// The first variable that is set and not empty wins, in the order listed. String prints the
// result; the dial here takes no proxy from it.
std::string ProxyText() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The connection itself, held by shared_ptr: the pending operations and timers capture one, so it
// can outlive its StreamClient until their handlers have run. Such handlers check `finished` and
// leave an ended connection alone.
struct StreamClient::Impl : std::enable_shared_from_this<StreamClient::Impl> {

  Impl(platform::IoLoop& l, std::string addr, TlsConfig t, Options o)
      : address(std::move(addr)),
        tls(std::move(t)),
        opts(std::move(o)),
        strand(asio::make_strand(l.Context())),
        ws(strand, *tls.context),
        unix_socket(strand),
        dial_timer(strand),
        write_timer(strand),
        ping_timer(strand),
        keepalive_timer(strand),
        control_timer(strand),
        close_timer(strand) {
    ping_pong = opts.ping_pong;
    // Gives ShouldPing a starting point, so that a new connection does not count as silent before
    // anything has arrived.
    times[FrameEvent::kMessageReceived] = SystemClock::now();
  }

  // --- Shared state (under m) ---

  void SetState(ConnectionState next) {
    std::function<void()> room;
    {
      std::lock_guard lock(m);
      if (state == ConnectionState::kClosed) return;
      state = next;
      if (on_state) asio::post(strand, [self = shared_from_this(), next] { self->CallState(next); });
      // A sender waiting for room is released when the connection leaves kConnected, as no room
      // may ever come; its next Send then tells it why.
      if (next != ConnectionState::kConnected) room = std::move(room_fn);
    }
    if (room) asio::post(strand, std::move(room));
  }

  void CallState(ConnectionState s) {
    StateCallback cb;
    {
      std::lock_guard lock(m);
      // Copied under the lock and called outside it, since the callback may call back into the
      // client, and `m` is not recursive. A change posted before the destructor cleared the
      // callback finds none here.
      cb = on_state;
    }
    if (cb) cb(s);
  }

  void Record(FrameEvent event) {
    std::lock_guard lock(m);
    times[event] = SystemClock::now();
  }

  ConnectionState CurrentState() {
    std::lock_guard lock(m);
    return state;
  }

  // --- Dial (strand) ---

  void StartDial() {
    auto target = ParseStreamAddress(address);
    if (target && target->scheme != "wss") {
      target = Fail(fmt::format("bad scheme \"{}\": only wss is supported", target->scheme));
    }
    if (!target) return DialFailed(target.error().text());
    where = std::move(*target);
    auto self = shared_from_this();
    const auto deadline = Clock::now() + opts.timings.dial_timeout;
    if (!where.unix_socket) {
      DialRequest request{.host = where.host, .port = where.port, .insecure = tls.insecure, .deadline = deadline};
      // The dial keeps the client alive through the socket's pointer.
      std::shared_ptr<TlsSocket> socket(self, &ws.next_layer().tls());
      tls_dial = StartTlsDial(strand, std::move(socket), std::move(request), [self](Result<void> r) {
        // The dial has ended, so its handle is dropped before anything else; Finish would
        // otherwise abandon it.
        self->tls_dial.reset();
        if (!r) return self->DialFailed(r.error().text());
        self->Upgrade();
      });
      return;
    }
    // A unix socket: connected here, then the same TLS handshake (a socket path names no host,
    // so only the certificate chain is checked).
    dial_timer.expires_at(deadline);
    // One wait covers both the connect and the TLS handshake. On expiry DialFailed closes the
    // sockets, and the handlers still pending then see `finished`.
    dial_timer.async_wait([self](error_code ec) {
      if (ec || self->finished) return;
      self->DialFailed(fmt::format("dial unix {}: i/o timeout", self->where.host));
    });
    unix_socket.async_connect(asio::local::stream_protocol::endpoint(where.host), [self](error_code ec) {
      if (self->finished) return;
      if (ec) return self->DialFailed(fmt::format("dial unix {}: {}", self->where.host, ec.message()));
      error_code e;
      // The descriptor moves from the unix socket to the socket inside the TLS stream, so reads,
      // writes and closing work the same for both routes. Release comes first, as two objects must
      // not own one descriptor.
      const int fd = self->unix_socket.release(e);
      if (!e) self->ws.next_layer().tls().next_layer().assign(tcp::v4(), fd, e);
      if (e) return self->DialFailed(fmt::format("dial unix {}: {}", self->where.host, e.message()));
      self->ws.next_layer().tls().async_handshake(asio::ssl::stream_base::client, [self](error_code ec2) {
        if (self->finished) return;
        if (ec2) return self->DialFailed(fmt::format("tls: {}", ec2.message()));
        self->dial_timer.cancel();
        self->Upgrade();
      });
    });
  }

  // The WebSocket upgrade, within the handshake time-out.
  void Upgrade() {
    if (finished) return;
    auto self = shared_from_this();
    // Setting a new expiry also cancels a wait left from the dial, so the upgrade gets its full
    // time whatever the dial took.
    dial_timer.expires_after(opts.timings.handshake_timeout);
    dial_timer.async_wait([self](error_code ec) {
      if (ec || self->finished) return;
      self->DialFailed("websocket: i/o timeout");
    });
    ws.read_message_max(opts.read_limit);
    ws.auto_fragment(false);  // one frame per message
    ws.next_layer().answer_pings = ping_pong;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Telvarix-agent"); }));
    // The callback is stored inside `ws`, which Impl owns. A shared pointer here would make Impl
    // keep itself alive for good.
    std::weak_ptr<Impl> weak = self;
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (auto impl = weak.lock()) impl->OnControl(kind);
    });
    // The Host header leaves out the default port: host "::1" gives "[::1]" with port 443, the
    // brackets being needed around an IPv6 literal. Other ports go through HostPort, and a socket
    // path names no host at all.
    const std::string host = where.unix_socket ? "localhost"
                             : where.port == "443"
                                 ? (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host)
                                 : platform::HostPort(platform::Url{.host = where.host, .port = where.port});
    ws.async_handshake(host, where.target, WsDone([self](error_code ec) {
      if (self->finished) return;
      self->dial_timer.cancel();
      // The server answered in HTTP but did not switch protocols, which is told apart from a
      // broken connection or a malformed answer.
      if (ec == websocket::error::upgrade_declined) return self->DialFailed("websocket: bad handshake");
      if (ec) return self->DialFailed(fmt::format("websocket: {}", ec.message()));
      self->Connected();
    }));
  }

  // The error text is stored before the state changes, so a state callback can already read it.
  // ErrorString carries the "Connect error: " prefix, while `on_end` gets the bare text.
  void DialFailed(const std::string& text) {
    errors.Set(fmt::format("Connect error: {}", text));
    SetState(ConnectionState::kFailed);
    Finish(Fail(text));
  }

  void Connected() {
    ws.next_layer().StartFraming();
    Record(FrameEvent::kConnectionStarted);
    error_code ec;
    auto& socket = ws.next_layer().tls().next_layer();
    {
      // The address getters read these from other threads. An endpoint that cannot be queried
      // leaves its text empty and does not fail the connection.
      std::lock_guard lock(m);
      if (where.unix_socket) {
        remote = where.host;
      } else {
        const auto local_ep = socket.local_endpoint(ec);
        if (!ec) local = fmt::format("{}:{}", local_ep.address().to_string(), local_ep.port());
        const auto remote_ep = socket.remote_endpoint(ec);
        if (!ec) remote = fmt::format("{}:{}", remote_ep.address().to_string(), remote_ep.port());
      }
    }
    // The state has to change before reading starts, because OnRead drops messages that arrive in
    // any other state. Send accepts messages from this moment too, and the Write below takes any
    // that are already queued.
    SetState(ConnectionState::kConnected);
    ArmPing();
    Read();
    Write();
  }

  // --- Reading (strand) ---

  void Read() {
    // Beast allows one read at a time, so `reading` makes extra calls harmless: ResumeReceive may
    // call this while a read is still pending.
    if (reading || finished || paused) return;
    reading = true;
    ws.async_read(rbuf, WsIoDone([self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); }));
  }

  // Delivers one message and starts the next read only after the callback has returned, so a slow
  // callback holds back the peer and not memory here.
  void OnRead(error_code ec) {
    reading = false;
    if (finished) return;
    if (ec) return ReadFailed(ec);
    std::string data = beast::buffers_to_string(rbuf.data());
    // Beast appends to the buffer, so without this the next message would start with the bytes of
    // this one.
    rbuf.consume(rbuf.size());
    Record(FrameEvent::kMessageReceived);
    Inhibit();
    if (CurrentState() != ConnectionState::kConnected) return;  // closing: the message is dropped
    MessageCallback cb;
    {
      std::lock_guard lock(m);
      cb = on_message;
    }
    if (cb) cb(std::move(data));
    // Read checks `paused` again, so a PauseReceive made inside the callback already holds for the
    // next message.
    Read();
  }

  // Sorts the end of a read by cause, and the order matters: our own close and a write timeout
  // also make the read fail, and must be recognised before the error code is judged.
  void ReadFailed(error_code ec) {
    if (closing) {  // our own close: the peer's answer (or its own close) ended the read
      SetState(ConnectionState::kClosed);
      return Finish({});
    }
    if (write_timed_out) return WriteFailed("write: i/o timeout");  // the cut ended the read too
    const bool peer_closed = ec == websocket::error::closed || peer_closing;
    if (peer_closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // A close frame from the peer (already answered) or the end of the connection.
      const uint16_t code = peer_closed ? ws.reason().code : uint16_t{websocket::close_code::none};
      // Both states are set, so that the callback sees an orderly close pass through kClosing as
      // it does when this side closes.
      SetState(ConnectionState::kClosing);
      SetState(ConnectionState::kClosed);
      StopKeepaliveNow();
      if (code == websocket::close_code::none) return Finish({});  // no status: an orderly end
      const auto& reason = ws.reason().reason;
      // Any status code from the peer is reported as an error, the normal one too: code 1000 with
      // the reason "bye" gives "websocket: close 1000 bye".
      std::string text = fmt::format("websocket: close {}", static_cast<int>(code));
      if (!reason.empty()) text += fmt::format(" {}", std::string_view(reason.data(), reason.size()));
      errors.Set(fmt::format("Read error: {}", text));
      return Finish(Fail(text));
    }
    std::string text = ec == websocket::error::message_too_big ? "websocket: read limit exceeded"
                       : ec == asio::error::operation_aborted  ? "use of closed network connection"
                                                               : ec.message();
    SetState(ConnectionState::kFailed);
    errors.Set(fmt::format("Read error: {}", text));
    Finish(Fail(text));
  }

  // Frames that Beast handles itself, seen as they arrive.
  void OnControl(websocket::frame_type kind) {
    switch (kind) {
      case websocket::frame_type::ping:
        if (!ping_pong || CurrentState() != ConnectionState::kConnected) return;
        Record(FrameEvent::kPingReceived);
        Record(FrameEvent::kPongSent);  // Beast answers it
        return;
      case websocket::frame_type::pong:
        if (!ping_pong || CurrentState() != ConnectionState::kConnected) return;
        Record(FrameEvent::kPongReceived);
        return;
      case websocket::frame_type::close:
        // Beast answers it: with the peer's code alone, or empty when the peer sent none.
        peer_closing = true;
        ws.next_layer().empty_close = ws.reason().code == websocket::close_code::none;
        // Bounds the answer to the peer's close. If the read has not ended by then, the connection
        // is cut, and ReadFailed still sees `peer_closing` and treats it as the peer's close.
        close_timer.expires_after(opts.timings.close_echo_timeout);
        close_timer.async_wait([self = shared_from_this()](error_code ec) {
          if (!ec) self->Shutdown();
        });
        return;
    }
  }

  // --- Writing (strand) ---

  void Write() {
    if (writing || finished) return;
    const bool binary = !opts.text_frames;
    bool gathered = false;
    bool more = false;
    for (;;) {
      std::function<void()> room;
      {
        std::lock_guard lock(m);
        if (queue.empty()) break;
        // WhenSendRoom stores a waiter only while the queue is full, so taking a message from a
        // full queue is the moment to wake it.
        if (queue.size() == kStreamQueueSize) room = std::move(room_fn);
        out = std::move(queue.front());
        queue.pop_front();
        more = !queue.empty();
        in_flight = true;
      }
      if (room) asio::post(strand, std::move(room));
      // The messages queued behind it go out with it, in as few TLS records as they fit.
      if (TryGather(ws, out, binary, more)) {
        gathered = true;
        continue;
      }
      writing = true;
      break;
    }
    if (gathered) Sent();
    if (!writing) {
      // The queue ran dry during a close: this is where the drain begun by BeginClose leads to the
      // close frame, ahead of its timer.
      if (closing) EndClose();
      return;
    }
    write_timer.expires_after(opts.timings.write_timeout);
    write_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      // Set before the cut, since the cut makes the pending write and read fail, and whichever
      // handler runs first has to name the timeout as the cause.
      self->write_timed_out = true;
      self->Shutdown();
    });
    WriteMessage(ws, out, binary, more, [self = shared_from_this()](error_code ec) { self->OnWritten(ec); });
  }

  // Data messages went out: their time is recorded and the keepalive's period starts again.
  void Sent() {
    Record(FrameEvent::kMessageSent);
    Inhibit();
  }

  void OnWritten(error_code ec) {
    writing = false;
    write_timer.cancel();
    {
      // Pending counts the message until here, from any thread, which is why this flag is kept
      // under `m` beside the strand's own `writing`.
      std::lock_guard lock(m);
      in_flight = false;
    }
    if (finished) return;
    if (ec) return WriteFailed(write_timed_out ? "write: i/o timeout" : ec.message());
    Sent();
    Write();
  }

  void WriteFailed(const std::string& text) {
    SetState(ConnectionState::kFailed);
    errors.Set(fmt::format("Write error: {}", text));
    Finish(Fail(text));
  }

  // --- Pings and the keepalive (strand) ---

  void ArmPing() {
    ping_timer.expires_after(opts.timings.ping_period);
    ping_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->finished) return;
      if (self->ping_pong && !self->control_busy && self->ShouldPing()) self->SendControl(true);
      self->ArmPing();
    });
  }

  // True when nothing has arrived for a whole period. With a period of 30 s and ticks at 30 and
  // 60, a message at 25 stops the first ping (5 s old) but not the second (35 s old).
  bool ShouldPing() {
    std::lock_guard lock(m);
    if (state != ConnectionState::kConnected) return false;
    const auto now = SystemClock::now();
    for (auto kind : {FrameEvent::kPongReceived, FrameEvent::kPingReceived, FrameEvent::kMessageReceived}) {
      auto it = times.find(kind);
      if (it != times.end() && now - it->second < opts.timings.ping_period) return false;
    }
    return true;
  }

  // A ping of the exchange, or an empty keepalive pong; one control frame at a time.
  void SendControl(bool ping) {
    control_busy = true;
    control_timer.expires_after(ping ? opts.timings.write_timeout : opts.timings.keepalive_pong_timeout);
    control_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->write_timed_out = true;
      self->Shutdown();
    });
    WsDone done = [self = shared_from_this(), ping](error_code ec) {
      self->control_busy = false;
      self->control_timer.cancel();
      if (self->finished) return;
      if (ec) return self->WriteFailed(self->write_timed_out ? "write: i/o timeout" : ec.message());
      if (ping) self->Record(FrameEvent::kPingSent);
    };
    if (ping) return ws.async_ping(websocket::ping_data(), std::move(done));
    ++ws.next_layer().own_pongs;
    ws.async_pong(websocket::ping_data(), std::move(done));
  }

  // Setting the expiry cancels the earlier wait, whose handler returns on its error. Calling this
  // again therefore moves the one pending tick and never adds a second.
  void ArmKeepalive() {
    keepalive_timer.expires_after(keepalive_period);
    keepalive_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->keepalive_running) return;
      if (self->finished || !self->ws.is_open()) {
        self->keepalive_running = false;
        return;
      }
      if (!self->control_busy) self->SendControl(false);
      self->ArmKeepalive();
    });
  }

  // A data message went one way or the other: the keepalive's period starts again.
  void Inhibit() {
    if (keepalive_running) ArmKeepalive();
  }

  void StopKeepaliveNow() {
    // The flag is needed besides the cancel: a handler that was already queued when the timer
    // expired gets no error, and stops only on the flag.
    keepalive_running = false;
    keepalive_timer.cancel();
  }

  // --- Closing (strand) ---

  void BeginClose() {
    if (finished || closing || CurrentState() != ConnectionState::kConnected) return;
    SetState(ConnectionState::kClosing);
    closing = true;
    if (writing || !QueueEmpty()) {
      // Queued writes drain first, for at most the pending-write wait.
      close_timer.expires_after(opts.timings.pending_write_wait);
      close_timer.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->EndClose();
      });
      return;
    }
    EndClose();
  }

  bool QueueEmpty() {
    std::lock_guard lock(m);
    return queue.empty();
  }

  // The queue is drained (or the wait is over): a close frame goes out, within its deadline.
  void EndClose() {
    if (close_sent || finished) return;
    close_sent = true;
    close_timer.cancel();
    ping_timer.cancel();
    {
      std::lock_guard lock(m);
      queue.clear();
    }
    SetState(ConnectionState::kClosed);
    StopKeepaliveNow();
    if (writing) return Finish({});  // a write still stuck: no close frame can follow it
    // The close ends without an error whether the peer answers, the close fails or this time runs
    // out. Each path calls Finish, and the first one counts.
    close_timer.expires_after(opts.timings.final_close_timeout);
    close_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish({});
    });
    ws.async_close(websocket::close_reason(), WsDone([self = shared_from_this()](error_code) { self->Finish({}); }));
  }

  // Closes the network connection; what was in flight fails and ends the connection.
  void Shutdown() {
    error_code ignored;
    auto& socket = ws.next_layer().tls().next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    unix_socket.close(ignored);
    // Closing the socket makes a pending operation fail, and its handler then reports the cause
    // and calls Finish. Doing it here as well would end the connection before that handler could
    // name the cause.
    if (reading || writing || control_busy || finished) return;
    // Nothing in flight would notice (a paused reader).
    if (write_timed_out) return WriteFailed("write: i/o timeout");
    SetState(ConnectionState::kFailed);
    errors.Set("Read error: use of closed network connection");
    Finish(Fail("use of closed network connection"));
  }

  // The one end of a connection: everything stops, `on_end` learns how.
  void Finish(Result<void> how) {
    if (finished) return;
    finished = true;
    if (tls_dial) tls_dial->Abandon();
    tls_dial.reset();
    for (auto* timer : {&dial_timer, &write_timer, &ping_timer, &keepalive_timer, &control_timer, &close_timer}) {
      timer->cancel();
    }
    keepalive_running = false;
    error_code ignored;
    auto& socket = ws.next_layer().tls().next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    unix_socket.close(ignored);
    EndCallback end;
    std::function<void()> room;
    {
      std::lock_guard lock(m);
      queue.clear();
      // Moved out under the lock, so it can be called once at most and the client lets go of what
      // it captured. It is posted, so it runs after the code that called Finish has returned.
      end = std::move(on_end);
      room = std::move(room_fn);
    }
    if (room) asio::post(strand, std::move(room));
    if (end) asio::post(strand, [end = std::move(end), how = std::move(how)] { end(how); });
  }

  const std::string address;
  const TlsConfig tls;
  const Options opts;
  Strand strand;

  // Under m.
  std::mutex m;
  // Starts as kClosed, which SetState never leaves; only Connect does, by writing the field
  // directly.
  ConnectionState state = ConnectionState::kClosed;
  StateCallback on_state;
  MessageCallback on_message;
  EndCallback on_end;
  std::function<void()> room_fn;
  std::deque<std::string> queue;
  // The message in `out` has left the queue but is not yet written.
  bool in_flight = false;
  FrameTimes times;
  std::string local;
  std::string remote;
  bool connect_called = false;
  bool keepalive_started = false;
  // Final: once stopped, the keepalive cannot be started again, even if it never ran.
  bool keepalive_stopped = false;

  ErrorText errors;
  // Set by the caller's thread and read on the strand, hence atomic.
  std::atomic<bool> paused{false};

  // Strand only.
  std::atomic<bool> ping_pong{true};  // also read by the gate's owner on the strand
  StreamAddress where;
  // Declared after `strand` and `tls`, since members are built in this order and it is built from
  // both.
  WsStream ws;
  asio::local::stream_protocol::socket unix_socket;
  std::shared_ptr<TlsDial> tls_dial;
  asio::steady_timer dial_timer;
  asio::steady_timer write_timer;
  asio::steady_timer ping_timer;
  asio::steady_timer keepalive_timer;
  asio::steady_timer control_timer;
  asio::steady_timer close_timer;
  beast::flat_buffer rbuf;
  std::string out;  // the message being written
  Clock::duration keepalive_period{};
  bool reading = false;
  bool writing = false;
  // Set by the write and control timers just before they cut the connection, so that the failures
  // this causes are reported as a timeout.
  bool write_timed_out = false;
  bool control_busy = false;
  bool keepalive_running = false;
  bool closing = false;
  bool peer_closing = false;  // the peer's close frame has arrived
  bool close_sent = false;
  bool finished = false;
};

StreamClient::StreamClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StreamClient>> StreamClient::Make(platform::IoLoop& loop, std::string address,
                                                         const std::string& cert_pem, bool insecure, Options options) {
  // Without a certificate the peer could not be checked, so that is accepted only when the caller
  // asked for no check.
  if (cert_pem.empty() && !insecure) return Fail("no certificate info specified");
  try {
    auto impl = std::make_shared<Impl>(loop, std::move(address), MakeTlsConfig(cert_pem, insecure), std::move(options));
    return std::unique_ptr<StreamClient>(new StreamClient(std::move(impl)));
  } catch (const std::exception& e) {  // no memory or descriptor for the TLS context or the socket
    return Fail(fmt::format("Unable to load TLS configuration: {}", e.what()));
  }
}

Result<std::unique_ptr<StreamClient>> StreamClient::NewClientWithoutPingPong(platform::IoLoop& loop,
                                                                             std::string address,
                                                                             const std::string& cert_pem,
                                                                             bool insecure, StreamTimings timings) {
  return Make(loop, std::move(address), cert_pem, insecure,
              Options{.text_frames = false, .ping_pong = false, .timings = timings});
}

// Clears the callbacks first, so that Finish has no `on_end` to post, then ends the connection on
// the strand. The captured pointer keeps Impl alive until that has run.
StreamClient::~StreamClient() {
  {
    std::lock_guard lock(impl_->m);
    impl_->on_state = nullptr;
    impl_->on_message = nullptr;
    impl_->on_end = nullptr;
    impl_->room_fn = nullptr;
  }
  asio::dispatch(impl_->strand, [impl = impl_] { impl->Finish({}); });
}

void StreamClient::Connect(StateCallback on_state, MessageCallback on_message, EndCallback on_end) {
  Impl& s = *impl_;
  bool again = false;
  {
    std::lock_guard lock(s.m);
    again = s.connect_called;
    if (!again) {
      s.connect_called = true;
      s.on_state = std::move(on_state);
      s.on_message = std::move(on_message);
      s.on_end = std::move(on_end);
      // Written directly, because SetState refuses to leave kClosed. The state callback is
      // therefore not told of kPending.
      s.state = ConnectionState::kPending;
    }
  }
  if (again) {
    // A second Connect leaves the first one's callbacks and connection untouched; only its own
    // `on_end` hears of the refusal.
    if (on_end) asio::post(s.strand, [on_end = std::move(on_end)] { on_end(Fail("already connected")); });
    return;
  }
  // Cleared before the dial is posted, so that it cannot wipe out an error of the dial.
  s.errors.Set("");
  asio::post(s.strand, [impl = impl_] { impl->StartDial(); });
}

void StreamClient::RegisterCallback(StateCallback on_state) {
  std::lock_guard lock(impl_->m);
  impl_->on_state = std::move(on_state);
}

// Success means queued, not sent. The state check and the push share one lock, so no message can
// join the queue after a close has moved the state on.
Result<void> StreamClient::Send(std::string data) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    if (s.state != ConnectionState::kConnected) return Fail("Not connected");
    if (s.queue.size() >= kStreamQueueSize) return Fail("Send queue full");
    s.queue.push_back(std::move(data));
    // Into a queue that held messages already, a write is on its way or in flight, and takes
    // this one after them.
    if (s.queue.size() > 1) return {};
  }
  asio::post(s.strand, [impl = impl_] { impl->Write(); });
  return {};
}

// Runs `fn` on the strand once a Send is worth trying, at once if the queue has room or the client
// is not connected. There is one slot: a second waiter replaces the first. `fn` has to try Send
// again, as room is not reserved for it.
void StreamClient::WhenSendRoom(std::function<void()> fn) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    if (s.state == ConnectionState::kConnected && s.queue.size() >= kStreamQueueSize) {
      s.room_fn = std::move(fn);
      return;
    }
  }
  asio::post(s.strand, std::move(fn));
}

size_t StreamClient::Pending() const {
  std::lock_guard lock(impl_->m);
  return impl_->queue.size() + (impl_->in_flight ? 1 : 0);
}

// A read already pending still delivers its message. Pings and close frames wait as well while
// paused, since Beast handles them only during a read.
void StreamClient::PauseReceive() { impl_->paused = true; }

void StreamClient::ResumeReceive() {
  impl_->paused = false;
  asio::post(impl_->strand, [impl = impl_] { impl->Read(); });
}

void StreamClient::Close() {
  asio::post(impl_->strand, [impl = impl_] { impl->BeginClose(); });
}

void StreamClient::Disconnect() { Close(); }

// Only the first call counts, and none after StopKeepalive. The period is stored on the strand
// before the timer is first armed, as ArmKeepalive reads it there.
void StreamClient::StartKeepalive(std::chrono::steady_clock::duration period) {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->keepalive_started || impl_->keepalive_stopped) return;
    impl_->keepalive_started = true;
  }
  asio::post(impl_->strand, [impl = impl_, period] {
    if (impl->finished) return;
    impl->keepalive_period = period;
    impl->keepalive_running = true;
    impl->ArmKeepalive();
  });
}

void StreamClient::InhibitKeepalive() {
  asio::post(impl_->strand, [impl = impl_] { impl->Inhibit(); });
}

void StreamClient::StopKeepalive() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->keepalive_stopped) return;
    // Set before posting, so that a later StartKeepalive is refused at once. An earlier one was
    // posted first and runs first on the strand, so the stop has the last word.
    impl_->keepalive_stopped = true;
  }
  asio::post(impl_->strand, [impl = impl_] { impl->StopKeepaliveNow(); });
}

void StreamClient::DisablePingPong() {
  // The atomic stops new pings at once, from any thread; the stream's own flag belongs to the
  // strand and is changed there.
  impl_->ping_pong = false;
  asio::post(impl_->strand, [impl = impl_] { impl->ws.next_layer().answer_pings = false; });
}

ConnectionState StreamClient::State() const { return impl_->CurrentState(); }

bool StreamClient::IsConnected() const { return State() == ConnectionState::kConnected; }

// Anything but kConnected counts, so this is true for a client that is still dialling or has
// failed.
bool StreamClient::IsClosed() const { return !IsConnected(); }

FrameTimes StreamClient::LastMessageInfo() const {
  std::lock_guard lock(impl_->m);
  return impl_->times;
}

std::string StreamClient::LocalAddress() const {
  std::lock_guard lock(impl_->m);
  return impl_->local;
}

std::string StreamClient::RemoteAddress() const {
  std::lock_guard lock(impl_->m);
  return impl_->remote;
}

std::string StreamClient::ErrorString() const { return impl_->errors.Get(); }

// The state and the error text are read under separate locks and may belong to different moments,
// which is enough for a log line.
std::string StreamClient::String() const {
  return fmt::format("WSSClient {{address:{}, proxy:{}, state:{}, err:{}}}", impl_->address, ProxyText(),
                     StateText(State()), ErrorString());
}

}  // namespace agent::net
