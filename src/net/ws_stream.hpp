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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "net/dial.hpp"
#include "net/frame.hpp"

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
  // passed on with its handler type-erased: one copy of the TLS code below. The handler runs on
  // the stream's strand (the TLS socket's executor) like the handlers Beast's operations expect. A
  // read fills the first non-empty buffer (as the TLS layer would). A write is copied into the
  // gather buffer (as much of it as fits) and goes out from there: a frame's header and payload in
  // one TLS record and one segment, so a small frame never waits on the peer's delayed
  // acknowledgement of its header; and together with the data frames gathered before it.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome(First<boost::asio::mutable_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteSome(Pieces(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)),
              IoHandler(std::forward<Handler>(handler)));
  }

  // Data messages of the link's and the stream client's writers go out here, one whole masked
  // frame each, written straight into the gather buffer: no Beast write operation, handler or post
  // per message. Beast keeps the handshake, the reads, the control frames and the close, and the
  // messages too big for the buffer (WriteFrame's callers check Fits first). The writer writes one
  // message at a time, so a frame of its own never meets a half-written one of Beast's.
  //
  // Whether a message of `size` bytes goes through WriteFrame.
  bool Fits(size_t size) const { return MaskedFrameSize(size) + kControlRoom <= gather_; }
  // The gather buffer holds one TLS record's worth of plaintext by default. A link that sends
  // long runs of messages (a download) may gather more: each flush then fills whole records
  // (OpenSSL cuts the bytes into records of 16 KiB) and costs one trip through the loop for
  // several of them; and OpenSSL keeps its record buffers between writes instead of freeing
  // them after each (as it does for the agent's other, mostly idle, links). Set before the first
  // write.
  static constexpr size_t kRecord = 16384;
  void SetGather(size_t bytes);
  // Gathers the message, when it fits beside what is gathered and no write is in flight: it then
  // counts as sent, and goes out with the next write (which its writer promises: more follow).
  bool Gather(std::string_view payload, bool binary);
  // Writes the message with whatever was gathered before it; `done` runs on the strand once it is
  // out, with the write's error. With `more` (the writer has another message at once) the frame is
  // gathered instead, after the gathered frames have gone out to make room, and `done` runs once
  // it is. The payload stays where it is until then. After our close frame no data frame follows:
  // the write fails with Beast's "closed" error.
  void WriteFrame(std::string_view payload, bool binary, bool more,
                  std::move_only_function<void(boost::beast::error_code)> done);
  // Runs `fn` now, or once the write in flight is over (the TLS session's end must not cross it).
  void AfterWrites(std::move_only_function<void()> fn);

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

  // The gather buffer is flushed once less than kControlRoom is left, so a control frame (at most
  // 131 bytes masked) always fits whole.
  static constexpr size_t kControlRoom = 256;

  // Where the next write's bytes go (the buffer is made on first use).
  uint8_t* Tail();

  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  // Beast's buffers, whatever their sequence type: Beast's writes are few now (the handshake,
  // control frames, long messages), and one plain copy loop serves them all.
  using Pieces = std::vector<boost::asio::const_buffer>;
  void WriteSome(Pieces pieces, IoHandler handler);
  // Writes out what is gathered; `done` gets the write's error. Writes asked for meanwhile wait
  // in `blocked_`, and go on in order once it is over.
  void Flush(std::move_only_function<void(boost::beast::error_code)> done);
  void Unblock();

  static constexpr uint8_t kClose = 0x8;
  static constexpr uint8_t kPong = 0xA;
  static constexpr size_t kMaskedHeader = 6;

  bool DropPong(const uint8_t* head);

  TlsSocket tls_;
  bool framing_ = false;
  size_t remaining_ = 0;  // bytes of the frame being written that have not gone out yet
  // Bytes gathered, and while a flush is in flight the bytes it writes (one write at a time).
  std::unique_ptr<uint8_t[]> out_;
  size_t gather_ = kRecord;
  size_t used_ = 0;
  bool flushing_ = false;
  bool close_sent_ = false;  // our close frame has gone into the buffer
  std::deque<std::move_only_function<void()>> blocked_;
  MaskKeys keys_;
};

// How the WebSocket layer ends the connection. When a link fails the WebSocket connection (a
// protocol error, a message past the read limit) or answers a close frame, Beast ends the TLS
// session before it reports; a peer that is still sending (its own close frame, say) makes that
// shutdown fail with "application data after close notify", and Beast would report that in place
// of the WebSocket error. How the TLS session ends does not matter once the connection is over,
// so the teardown reports no error of its own.
// Ends the TLS session (below), after the write in flight; `done` runs on the strand, always
// without an error.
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

// The writers' one way to send a data message as one frame (the link's and the stream client's):
// TryGather gathers it when `more` messages follow and there is room (it is then sent);
// WriteMessage writes it, through the transport, or through Beast when it is too long for the
// gather buffer or the stream is no longer open (Beast then tells why it fails). `done` runs on
// the strand; the data stays where it is until then.
bool TryGather(WsStream& ws, std::string_view data, bool binary, bool more);
void WriteMessage(WsStream& ws, std::string_view data, bool binary, bool more,
                  std::move_only_function<void(boost::beast::error_code)> done);

}  // namespace agent::net
