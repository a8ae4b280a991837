#include "net/ws_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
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

uint8_t* WsTransport::Gather() {
  if (!out_) out_ = std::make_unique_for_overwrite<uint8_t[]>(kGather);
  return out_.get() + used_;
}

void WsTransport::WriteSome(size_t size, size_t n, IoHandler handler) {
  uint8_t* head = out_.get() + used_;
  const size_t got = std::min<size_t>(n, 14);
  bool control = !framing_;  // the upgrade request goes out at once too
  if (framing_ && remaining_ == 0) {
    if (const auto frame = FrameLength(head, got)) {
      const uint8_t opcode = head[0] & 0x0F;
      const bool whole = *frame <= n;  // control frames are written in one piece, and fit
      control = (opcode & 0x8) != 0;
      if (whole && opcode == kPong && DropPong(head)) {
        // Its copy is not kept.
        asio::post(tls_.get_executor(), [h = std::move(handler), sent = *frame]() mutable { h(error_code(), sent); });
        return;
      }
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
  if (more && !control && n == size && used_ + kControlRoom <= kGather) {
    asio::post(tls_.get_executor(), [h = std::move(handler), n]() mutable { h(error_code(), n); });
    return;
  }
  Flush([h = std::move(handler), n](error_code ec) mutable { h(ec, ec ? 0 : n); });
}

void WsTransport::Flush(std::move_only_function<void(error_code)> done) {
  asio::async_write(tls_, asio::buffer(out_.get(), used_), [this, d = std::move(done)](error_code ec, size_t) mutable {
    used_ = 0;
    d(ec);
  });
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
  boost::beast::async_teardown(role, transport.tls(), [d = std::move(done)](error_code) mutable { d(); });
}

}  // namespace agent::net
