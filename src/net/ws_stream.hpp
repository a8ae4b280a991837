// The one WebSocket stream type of the agent's clients (the management link, the streams and
// "/files"), inside the net layer only.
//
// Beast's WebSocket code is templates: every stream type and every completion handler type
// instantiates the frame reader, writer and handshake once more (tens of KiB each on the device).
// So every client uses WsStream, and passes its completion handlers as WsDone or WsIoDone: one
// copy of each operation in the binary. The stream is bound to the client's strand, so a handler
// of these types runs there. Permessage compression is not offered (no peer asks for it), which
// leaves Beast's own deflate code out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "net/dial.hpp"

namespace agent::net {

// The TLS stream under the WebSocket layer, with a gate on what goes out. Beast answers every ping
// and every close frame by itself; a stream client answers pings only when its ping/pong exchange
// is on, and answers a close frame that carried no code with an empty one (Beast would send 1000).
// With the defaults the gate lets everything through. Every frame the client writes is masked and
// written whole from its first byte, so the gate reads each frame's header as the frame starts and
// follows its length from there.
class WsTransport {
 public:
  using executor_type = TlsSocket::executor_type;

  WsTransport(const Strand& strand, boost::asio::ssl::context& ctx) : tls_(strand, ctx) {}

  TlsSocket& tls() { return tls_; }
  TlsSocket::lowest_layer_type& socket() { return tls_.next_layer(); }
  executor_type get_executor() { return tls_.get_executor(); }

  // Beast's operations call these with buffer sequences and handlers of many types; each call is
  // passed on as one buffer with its handler type-erased: one copy of the TLS code below. The
  // handler runs on the stream's strand (the TLS socket's executor) like the handlers Beast's
  // operations expect. A read fills the first non-empty buffer (as the TLS layer would). A write of
  // several buffers (a frame's header and its payload) is first joined, up to 8 KiB, as the TLS
  // layer would do itself: so a small frame goes out as one TLS record in one segment, and never
  // waits on the peer's delayed acknowledgement of its header.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome(First<boost::asio::mutable_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    uint8_t head[14];
    const size_t got = boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
    boost::asio::const_buffer first = First<boost::asio::const_buffer>(buffers);
    const size_t size = boost::asio::buffer_size(buffers);
    if (first.size() < size && first.size() < joined_.size()) {
      first = boost::asio::buffer(joined_.data(), boost::asio::buffer_copy(boost::asio::buffer(joined_), buffers));
    }
    WriteSome(head, got, size, first, IoHandler(std::forward<Handler>(handler)));
  }

  // Called once the WebSocket upgrade is over: from then on every write is (part of) a frame. The
  // upgrade request before it is passed through as it is.
  void StartFraming() {
    framing_ = true;
    remaining_ = 0;
  }

  // Strand state: whether pongs in answer to pings go out, how many of our own empty pongs are
  // on their way, and whether the answer to the peer's close carries no code.
  bool answer_pings = true;
  int own_pongs = 0;
  bool empty_close = false;

 private:
  using IoHandler = std::move_only_function<void(boost::beast::error_code, size_t)>;

  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  // `head`: the first `got` bytes of the `size` bytes offered, `buffer` the part that goes now.
  void WriteSome(const uint8_t* head, size_t got, size_t size, boost::asio::const_buffer buffer, IoHandler handler);

  static constexpr uint8_t kClose = 0x8;
  static constexpr uint8_t kPong = 0xA;
  static constexpr size_t kMaskedHeader = 6;

  bool DropPong(const uint8_t* head);

  TlsSocket tls_;
  bool framing_ = false;
  size_t remaining_ = 0;  // bytes of the frame being written that have not gone out yet
  std::array<uint8_t, kMaskedHeader> rewrite_{};
  std::array<uint8_t, 8192> joined_{};  // the write in flight, when joined (one at a time)
};

// How the WebSocket layer ends the connection. When a link fails the WebSocket connection (a
// protocol error, a message past the read limit) or answers a close frame, Beast ends the TLS
// session before it reports; a peer that is still sending (its own close frame, say) makes that
// shutdown fail with "application data after close notify", and Beast would report that in place
// of the WebSocket error. How the TLS session ends does not matter once the connection is over,
// so the teardown reports no error of its own.
// Ends the TLS session (below); `done` runs on the strand, always without an error.
void TearDown(boost::beast::role_type role, WsTransport& transport, std::move_only_function<void()> done);

template <class Handler>
void async_teardown(boost::beast::role_type role, WsTransport& transport, Handler&& handler) {
  TearDown(role, transport, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::beast::error_code()); });
}

// Beast's way of closing the connection at once.
inline void beast_close_socket(WsTransport& transport) {
  boost::beast::error_code ignored;
  transport.socket().close(ignored);
}

using WsStream = boost::beast::websocket::stream<WsTransport, false>;
// The two completion handler types of every operation on a WsStream.
using WsDone = std::function<void(boost::beast::error_code)>;
using WsIoDone = std::function<void(boost::beast::error_code, size_t)>;

}  // namespace agent::net
