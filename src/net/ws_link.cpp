#include "net/ws_link.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/dial.hpp"
#include "net/ws_stream.hpp"
#include "platform/url.hpp"

namespace agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

struct WsLink::Impl : std::enable_shared_from_this<WsLink::Impl> {
  Impl(platform::IoLoop& l, std::shared_ptr<asio::ssl::context> ctx, DialOptions o)
      : loop(l),
        strand(asio::make_strand(l.Context())),
        tls(std::move(ctx)),
        opts(std::move(o)),
        ws(strand, *tls),
        read_timer(strand),
        write_timer(strand),
        dial_timer(strand) {}

  // Closes the connection; every pending operation completes with an error.
  void Shutdown() {
    closed = true;
    read_timer.cancel();
    write_timer.cancel();
    dial_timer.cancel();
    error_code ignored;
    ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().socket().close(ignored);
  }

  void ArmReadDeadline(Clock::time_point tp) {
    if (closed) return;
    read_timer.expires_at(tp);
    read_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;  // re-armed or cancelled
      self->read_timed_out = true;
      self->Shutdown();
    });
  }

  void ArmWriteDeadline(Clock::time_point tp) {
    write_timer.expires_at(tp);
    write_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->write_timed_out = true;
      self->Shutdown();
    });
  }

  std::string ReadError(const error_code& ec) const {
    if (read_timed_out) return "i/o timeout";
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      return fmt::format("websocket: close {} {}", static_cast<int>(r.code),
                         std::string(r.reason.data(), r.reason.size()));
    }
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    if (ec == websocket::condition::protocol_violation) {
      // "The WebSocket frame was masked" reads "websocket: frame was masked".
      constexpr std::string_view kLead = "The WebSocket ";
      std::string what = ec.message();
      if (what.starts_with(kLead)) what.erase(0, kLead.size());
      return "websocket: " + what;
    }
    if (closed && !read_timed_out) return "use of closed network connection";
    return ec.message();
  }

  std::string WriteError(const error_code& ec) const {
    if (write_timed_out) return "write: i/o timeout";
    if (read_timed_out) return "i/o timeout";
    return ec.message();
  }

  // Runs `start` on the strand and waits for the error code it reports.
  template <class Start>
  error_code Await(Start&& start) {
    auto done = std::make_shared<platform::Completion<error_code>>();
    // On a closed link the operation still starts, and fails at once with the link's error.
    asio::dispatch(strand, [self = shared_from_this(), done, &start] { start([done](error_code ec) { done->Set(ec); }); });
    return done->Wait();
  }

  // --- Writes, in the order of the calls, one at a time (strand) ---

  // WriteAhead waits once this many of its messages are queued, until half of them are gone:
  // its caller and the loop then hand messages over in batches, not one switch of threads each.
  static constexpr size_t kAhead = 64;

  struct Outgoing {
    std::string_view borrowed{};  // Write: the caller's bytes (the caller waits)
    std::string owned{};          // WriteAhead: the message itself
    bool ahead = false;
    bool binary = false;
    Clock::time_point deadline{};
    std::function<void(error_code, const std::string&)> done{};  // Write: its result
    std::string_view Data() const { return ahead ? std::string_view(owned) : borrowed; }
  };

  void Queue(Outgoing o) {
    Pull();  // the queued messages of earlier calls go first
    outgoing.push_back(std::move(o));  // a deque: the message being written stays where it is
    WriteNext();
  }

  // Moves the messages handed over by WriteAhead to the write queue. While the strand has
  // messages to write it comes back here after each write, so WriteAhead posts a hand-over only
  // to a strand that found nothing the last time it looked: a long download wakes the loop once,
  // not once per batch of messages.
  void Pull() {
    {
      std::lock_guard lock(ahead_m);
      if (ahead_in.empty()) {
        pulling = false;
        return;
      }
      taken.swap(ahead_in);
    }
    for (Outgoing& o : taken) outgoing.push_back(std::move(o));
    taken.clear();
  }

  void WriteNext() {
    size_t gathered_ahead = 0;
    while (!writing) {
      if (outgoing.size() <= 1) Pull();  // whether more follow the last queued message
      if (outgoing.empty()) break;
      const Outgoing& o = outgoing.front();
      // The messages queued behind it go out with it, in as few TLS records as they fit.
      const bool more = outgoing.size() > 1;
      if (TryGather(ws, o.Data(), o.binary, more)) {
        gathered_ahead += o.ahead ? 1 : 0;
        if (o.done) o.done(error_code(), {});
        outgoing.pop_front();
        continue;
      }
      writing = true;
      ArmWriteDeadline(o.deadline);
      WriteMessage(ws, o.Data(), o.binary, more, [self = shared_from_this()](error_code e) { self->Written(e); });
    }
    AheadDone(gathered_ahead, std::nullopt);
  }

  void Written(error_code e) {
    write_timer.cancel();
    writing = false;
    Outgoing o = std::move(outgoing.front());
    outgoing.pop_front();
    if (e) {
      const std::string why = WriteError(e);
      if (o.done) o.done(e, why);
      // The stream is broken: the messages behind this one fail too. When a queued message
      // fails with no caller waiting for it, every later write fails with its text.
      size_t dropped = o.ahead ? 1 : 0;
      for (Outgoing& later : std::exchange(outgoing, {})) {
        dropped += later.ahead ? 1 : 0;
        if (later.done) later.done(e, why);
      }
      AheadDone(dropped, dropped > 0 ? std::optional<std::string>(why) : std::nullopt);
    } else {
      if (o.done) o.done(e, {});
      if (o.ahead) AheadDone(1, std::nullopt);
    }
    WriteNext();
  }

  // Queued messages gone out (or failed, with the reason): room for as many more. A waiting
  // caller is woken once half the queue is free.
  void AheadDone(size_t count, std::optional<std::string> failure) {
    if (count == 0) return;
    bool wake = false;
    {
      std::lock_guard lock(ahead_m);
      ahead_queued -= count;
      if (failure && !ahead_failed) ahead_failed = std::move(failure);
      wake = ahead_queued <= kAhead / 2 || ahead_failed;
    }
    if (wake) ahead_room.notify_all();
  }

  std::optional<std::string> AheadFailure() {
    std::lock_guard lock(ahead_m);
    return ahead_failed;
  }

  platform::IoLoop& loop;
  Strand strand;
  std::shared_ptr<asio::ssl::context> tls;
  DialOptions opts;
  // A plain socket under TLS: the deadlines are the link's own timers, so Beast's timed stream
  // would only add code.
  WsStream ws;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  asio::steady_timer dial_timer;
  beast::flat_buffer rbuf;
  // Strand state.
  std::deque<Outgoing> outgoing;
  bool writing = false;
  // The messages of WriteAhead not yet gone out, and why one failed; the callers wait here for
  // room without a trip to the strand, so a message costs them no switch of threads.
  std::mutex ahead_m;
  std::condition_variable ahead_room;
  size_t ahead_queued = 0;
  std::optional<std::string> ahead_failed;
  // Messages of WriteAhead not yet taken to the strand, and whether the strand will look for them
  // (a hand-over is posted or a write is in flight): if not, WriteAhead posts a hand-over.
  std::vector<Outgoing> ahead_in;
  bool pulling = false;
  std::vector<Outgoing> taken;  // strand: the last hand-over's list, its room used again
  bool closed = false;
  bool read_timed_out = false;
  bool write_timed_out = false;
};

namespace {

constexpr size_t kMaskBuffer = 4096;

// The upgrade response as text (status line and header fields), without an output stream.
std::string ResponseText(const websocket::response_type& res) {
  std::string text = fmt::format("HTTP/{}.{} {} {}\r\n", res.version() / 10, res.version() % 10, res.result_int(),
                                 std::string_view(res.reason().data(), res.reason().size()));
  for (const auto& field : res) {
    text += fmt::format("{}: {}\r\n", std::string_view(field.name_string().data(), field.name_string().size()),
                        std::string_view(field.value().data(), field.value().size()));
  }
  return text + "\r\n";
}

// One dial, driven on the link's strand from lookup to upgrade under one deadline.
class LinkDial final : public DialAttempt, public std::enable_shared_from_this<LinkDial> {
 public:
  LinkDial(std::shared_ptr<WsLink::Impl> impl, platform::Url url, bool insecure,
           std::function<void(Result<std::shared_ptr<WsLink::Impl>>, std::string)> done)
      : impl_(std::move(impl)), url_(std::move(url)), insecure_(insecure), done_(std::move(done)) {}

  void Begin() {
    auto self = shared_from_this();
    asio::dispatch(impl_->strand, [self] {
      const auto deadline = Clock::now() + self->impl_->opts.handshake_timeout;
      DialRequest request{.host = self->url_.host,
                          .port = self->url_.port,
                          .insecure = self->insecure_,
                          .deadline = deadline,
                          .on_connect = self->impl_->opts.on_connect};
      // The dial keeps the link's state alive through the socket's pointer.
      std::shared_ptr<TlsSocket> socket(self->impl_, &self->impl_->ws.next_layer().tls());
      self->tls_dial_ = StartTlsDial(self->impl_->strand, std::move(socket), std::move(request),
                                     [self, deadline](Result<void> r) { self->OnTls(std::move(r), deadline); });
    });
  }

  void Cancel() override {
    asio::dispatch(impl_->strand, [self = shared_from_this()] { self->Finish(Fail("operation cancelled")); });
  }

 private:
  // The upgrade, within what is left of the dial's deadline.
  void OnTls(Result<void> dialed, Clock::time_point deadline) {
    if (finished_) return;
    if (!dialed) return Finish(Fail(dialed.error()));
    impl_->dial_timer.expires_at(deadline);
    impl_->dial_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->Finish(Fail("websocket: i/o timeout"));
    });
    auto& ws = impl_->ws;
    ws.read_message_max(impl_->opts.read_limit);
    ws.auto_fragment(false);  // a record is one frame, whatever its length
    // A message too long for the transport's gather buffer is masked by Beast in pieces of this
    // size, each written on its own. The buffer is made on the first such message.
    ws.write_buffer_bytes(kMaskBuffer);
    ws.next_layer().SetGather(impl_->opts.write_gather);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "Telvarix-agent");
    }));
    std::weak_ptr<WsLink::Impl> weak = impl_;
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto impl = weak.lock();
      if (!impl) return;
      std::string_view p(payload.data(), payload.size());
      if (kind == websocket::frame_type::ping && impl->opts.on_ping) impl->opts.on_ping(p);
      if (kind == websocket::frame_type::pong && impl->opts.on_pong) impl->opts.on_pong(p);
    });
    // The Host header names the port unless it is the scheme's default.
    const std::string host = url_.port == "443" ? (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host)
                                                : platform::HostPort(url_);
    ws.async_handshake(response_, host, url_.target,
                       WsDone([self = shared_from_this()](error_code e) { self->OnUpgraded(e); }));
  }

  void OnUpgraded(error_code ec) {
    if (finished_) return;
    if (ec == websocket::error::upgrade_declined) {
      return Finish(Fail(fmt::format("websocket: bad handshake (status {})", response_.result_int())));
    }
    if (ec) return Finish(Fail(fmt::format("websocket: {}", ec.message())));
    impl_->ws.next_layer().StartFraming();  // from here on the transport may gather frames
    Finish(impl_, ResponseText(response_));
  }

  void Finish(Result<std::shared_ptr<WsLink::Impl>> result, std::string response = {}) {
    if (finished_) return;
    finished_ = true;
    if (tls_dial_) tls_dial_->Abandon();
    impl_->dial_timer.cancel();
    if (!result) impl_->Shutdown();
    auto done = std::move(done_);
    done(std::move(result), std::move(response));
  }

  std::shared_ptr<WsLink::Impl> impl_;
  const platform::Url url_;
  const bool insecure_;
  std::function<void(Result<std::shared_ptr<WsLink::Impl>>, std::string)> done_;
  std::shared_ptr<TlsDial> tls_dial_;
  websocket::response_type response_;
  bool finished_ = false;
};

// A dial that failed before it began.
class NoDial final : public DialAttempt {
 public:
  void Cancel() override {}
};

}  // namespace

WsLink::WsLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsLink::~WsLink() { Close(); }

std::shared_ptr<DialAttempt> WsLink::DialAsync(platform::IoLoop& loop, const std::string& url,
                                               const TlsConfig& tls, DialOptions options,
                                               std::function<void(Result<Dialed>)> done) {
  auto u = platform::ParseUrl(url);
  if (u && u->scheme != "wss") u = Fail(fmt::format("bad scheme \"{}\": only wss is supported", u->scheme));
  if (u && u->port.empty()) u->port = "443";
  if (!u) {
    loop.Post([done, e = u.error()] { done(Fail(e)); });
    return std::make_shared<NoDial>();
  }
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(loop, tls.context, std::move(options));
  } catch (const std::exception& e) {  // no descriptor or memory for the socket
    loop.Post([done, text = std::string(e.what())] { done(Fail(fmt::format("dial tcp: {}", text))); });
    return std::make_shared<NoDial>();
  }
  auto dialer = std::make_shared<LinkDial>(
      impl, std::move(*u), tls.insecure,
      [done](Result<std::shared_ptr<Impl>> r, std::string response) {
        if (!r) return done(Fail(r.error()));
        done(Dialed{std::shared_ptr<WsLink>(new WsLink(std::move(*r))), std::move(response)});
      });
  dialer->Begin();
  return dialer;
}

Result<Dialed> WsLink::Dial(platform::IoLoop& loop, const std::string& url, const TlsConfig& tls,
                            DialOptions options) {
  auto done = std::make_shared<platform::Completion<Result<Dialed>>>();
  auto attempt = DialAsync(loop, url, tls, std::move(options), [done](Result<Dialed> r) { done->Set(std::move(r)); });
  return done->Wait();
}

Result<Frame> WsLink::Read() {
  Impl& s = *impl_;
  Frame frame;
  std::string text;
  auto ec = s.Await([&](auto done) {
    s.ws.async_read(s.rbuf, WsIoDone([&s, &frame, &text, done](error_code e, std::size_t) {
      if (!e) {
        frame.data = beast::buffers_to_string(s.rbuf.data());
        frame.binary = s.ws.got_binary();
      } else {
        text = s.ReadError(e);  // formed on the strand, which owns the stream's state
      }
      s.rbuf.consume(s.rbuf.size());
      done(e);
    }));
  });
  if (ec) return Fail(text.empty() ? std::string("use of closed network connection") : text);
  return frame;
}

Result<void> WsLink::Write(std::string_view data, bool binary, Clock::time_point deadline) {
  Impl& s = *impl_;
  std::string text;
  auto ec = s.Await([&](auto done) {
    if (auto failed = s.AheadFailure()) {
      text = *failed;
      return done(asio::error::broken_pipe);
    }
    s.Queue(Impl::Outgoing{.borrowed = data,
                           .binary = binary,
                           .deadline = deadline,
                           .done = [&text, done](error_code e, const std::string& why) {
                             if (e) text = why;
                             done(e);
                           }});
  });
  if (ec) return Fail(text.empty() ? std::string("use of closed network connection") : text);
  return {};
}

Result<void> WsLink::WriteAhead(std::string data, bool binary, Clock::time_point deadline) {
  Impl& s = *impl_;
  bool post = false;
  {
    // Room comes as queued messages go out, each within its own deadline, or fail.
    std::unique_lock lock(s.ahead_m);
    if (s.ahead_queued >= Impl::kAhead) {
      s.ahead_room.wait(lock, [&] { return s.ahead_queued <= Impl::kAhead / 2 || s.ahead_failed; });
    }
    if (s.ahead_failed) return Fail(*s.ahead_failed);
    ++s.ahead_queued;
    post = !std::exchange(s.pulling, true);
    s.ahead_in.push_back(
        Impl::Outgoing{.owned = std::move(data), .ahead = true, .binary = binary, .deadline = deadline});
  }
  // The strand pulls the message as it writes (WriteNext).
  if (post) asio::post(s.strand, [self = impl_] { self->WriteNext(); });
  return {};
}

Result<void> WsLink::Ping(std::string_view payload, Clock::time_point deadline) {
  Impl& s = *impl_;
  websocket::ping_data data;
  const auto part = payload.substr(0, std::min<size_t>(payload.size(), data.max_size()));
  data.assign(part.data(), part.size());
  auto ec = s.Await([&](auto done) {
    s.ArmWriteDeadline(deadline);
    s.ws.async_ping(data, WsDone([&s, done](error_code e) {
      s.write_timer.cancel();
      done(e);
    }));
  });
  if (ec) return Fail(ec.message());
  return {};
}

Result<void> WsLink::WriteClose(uint16_t code, Clock::time_point deadline) {
  Impl& s = *impl_;
  auto ec = s.Await([&](auto done) {
    s.dial_timer.expires_at(deadline);  // the dial is long over: its timer bounds the close
    s.dial_timer.async_wait([self = s.shared_from_this()](error_code e) {
      if (!e) self->Shutdown();
    });
    s.ws.async_close(websocket::close_reason(code), WsDone([&s, done](error_code e) {
      s.Shutdown();
      done(e);
    }));
  });
  if (ec) return Fail(ec.message());
  return {};
}

void WsLink::SetReadDeadline(Clock::time_point deadline) {
  asio::dispatch(impl_->strand, [self = impl_, deadline] { self->ArmReadDeadline(deadline); });
}

void WsLink::Close() {
  asio::dispatch(impl_->strand, [self = impl_] { self->Shutdown(); });
}

}  // namespace agent::net
