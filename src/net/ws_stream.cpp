#include "net/ws_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace agent::net {

namespace asio = boost::asio;
using boost::beast::error_code;

namespace {

// The whole length of the frame whose header starts the bytes, when the header is complete.
std::optional<size_t> FrameLength(const uint8_t* head, size_t got) {
  if (got < 2) return std::nullopt;
  const uint8_t len7 = head[1] & 0x7F;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const size_t header = 2 + ext + ((head[1] & 0x80) != 0 ? 4 : 0);
  if (got < 2 + ext) return std::nullopt;
  uint64_t len = len7;
  if (ext > 0) {
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | head[2 + i];
  }
  return header + len;
}

}  // namespace

void WsTransport::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  tls_.async_read_some(buffer, std::move(handler));
}

void WsTransport::SetGather(size_t bytes) {
  if (out_) return;
  gather_ = std::max(bytes, kRecord);
  if (gather_ > kRecord) ::SSL_clear_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

uint8_t* WsTransport::Tail() {
  if (!out_) out_ = std::make_unique_for_overwrite<uint8_t[]>(gather_);
  return out_.get() + used_;
}

void WsTransport::WriteSome(Pieces pieces, IoHandler handler) {
  if (flushing_) {
    // Frames are never interleaved: this one waits for the write in flight (a data frame of
    // WriteFrame's, under Beast's control frame or close).
    blocked_.push_back([this, p = std::move(pieces), h = std::move(handler)]() mutable { WriteSome(std::move(p), std::move(h)); });
    return;
  }
  // As much as fits.
  uint8_t* head = Tail();
  size_t n = 0;
  for (const auto& piece : pieces) {
    const size_t take = std::min(piece.size(), gather_ - used_ - n);
    if (take > 0) std::memcpy(head + n, piece.data(), take);
    n += take;
  }
  const size_t got = std::min<size_t>(n, 14);
  if (framing_ && remaining_ == 0) {
    if (const auto frame = FrameLength(head, got)) {
      const uint8_t opcode = head[0] & 0x0F;
      const bool whole = *frame <= n;  // control frames are written in one piece, and fit
      if (whole && opcode == kPong && DropPong(head)) {
        // Its copy is not kept.
        asio::post(tls_.get_executor(), [h = std::move(handler), sent = *frame]() mutable { h(error_code(), sent); });
        return;
      }
      if (whole && opcode == kClose) close_sent_ = true;
      if (whole && opcode == kClose && empty_close && (head[1] & 0x7F) > 0 && got >= kMaskedHeader) {
        // The same mask key, no payload.
        head[1] = 0x80;
        used_ += kMaskedHeader;
        Flush([h = std::move(handler), sent = *frame](error_code ec) mutable { h(ec, ec ? 0 : sent); });
        return;
      }
      remaining_ = *frame;
    }
  }
  used_ += n;
  remaining_ = n >= remaining_ ? 0 : remaining_ - n;
  Flush([h = std::move(handler), n](error_code ec) mutable { h(ec, ec ? 0 : n); });
}

bool WsTransport::Gather(std::string_view payload, bool binary) {
  const size_t frame = MaskedFrameSize(payload.size());
  if (flushing_ || close_sent_ || !framing_ || remaining_ != 0 || used_ + frame + kControlRoom > gather_) return false;
  used_ += PutMaskedFrame(Tail(), payload, binary, keys_.Next());
  return true;
}

void WsTransport::WriteFrame(std::string_view payload, bool binary, bool more,
                             std::move_only_function<void(error_code)> done) {
  if (flushing_) {
    blocked_.push_back([this, payload, binary, more, d = std::move(done)]() mutable {
      WriteFrame(payload, binary, more, std::move(d));
    });
    return;
  }
  if (close_sent_ || !Fits(payload.size())) {
    const error_code ec = close_sent_ ? boost::beast::websocket::error::closed : boost::beast::websocket::error::message_too_big;
    asio::post(tls_.get_executor(), [d = std::move(done), ec]() mutable { d(ec); });
    return;
  }
  if (used_ + MaskedFrameSize(payload.size()) + kControlRoom > gather_) {
    // What is gathered goes first, to make room.
    Flush([this, payload, binary, more, d = std::move(done)](error_code ec) mutable {
      if (ec) return d(ec);
      WriteFrame(payload, binary, more, std::move(d));
    });
    return;
  }
  used_ += PutMaskedFrame(Tail(), payload, binary, keys_.Next());
  if (more) {
    asio::post(tls_.get_executor(), [d = std::move(done)]() mutable { d(error_code()); });
    return;
  }
  Flush(std::move(done));
}

void WsTransport::Flush(std::move_only_function<void(error_code)> done) {
  flushing_ = true;
  asio::async_write(tls_, asio::buffer(out_.get(), used_), [this, d = std::move(done)](error_code ec, size_t) mutable {
    used_ = 0;
    flushing_ = false;
    // What waited for this write goes first (a control frame, the teardown): a writer that
    // always has a next message would otherwise keep it waiting for as long as it writes.
    Unblock();
    d(ec);
  });
}

void WsTransport::Unblock() {
  // Each may start a write of its own; the rest then wait for that one.
  while (!flushing_ && !blocked_.empty()) {
    auto next = std::move(blocked_.front());
    blocked_.pop_front();
    next();
  }
}

// An empty pong of our own (the keepalive) goes out; an answer to a ping only with the exchange
// on. Our pongs are empty, so which of two empty pongs is dropped makes no difference.
bool WsTransport::DropPong(const uint8_t* head) {
  if ((head[1] & 0x7F) == 0 && own_pongs > 0) {
    --own_pongs;
    return false;
  }
  return !answer_pings;
}

void TearDown(boost::beast::role_type role, WsTransport& transport, std::move_only_function<void()> done) {
  transport.AfterWrites([role, &transport, d = std::move(done)]() mutable {
    boost::beast::async_teardown(role, transport.tls(), [d = std::move(d)](error_code) mutable { d(); });
  });
}

void WsTransport::AfterWrites(std::move_only_function<void()> fn) {
  if (flushing_) return blocked_.push_back(std::move(fn));
  fn();
}

bool TryGather(WsStream& ws, std::string_view data, bool binary, bool more) {
  return more && ws.is_open() && ws.next_layer().Gather(data, binary);
}

void WriteMessage(WsStream& ws, std::string_view data, bool binary, bool more,
                  std::move_only_function<void(error_code)> done) {
  if (ws.is_open() && ws.next_layer().Fits(data.size())) return ws.next_layer().WriteFrame(data, binary, more, std::move(done));
  ws.binary(binary);
  auto shared = std::make_shared<std::move_only_function<void(error_code)>>(std::move(done));
  ws.async_write(asio::const_buffer(data.data(), data.size()), WsIoDone([shared](error_code ec, size_t) { (*shared)(ec); }));
}

}  // namespace agent::net
