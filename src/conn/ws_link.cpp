/*
 * Opens TLS WebSocket client links and gives blocking calls over Boost.Beast's asynchronous
 * stream. Each link owns one I/O thread that alone touches the stream, the timer and the resolver;
 * callers post work to it and, through Await, sleep until it completes. Dial runs lookup, TCP
 * connect, TLS and upgrade in that order and hands out a link only when all four succeed. After
 * that one thread may read while another writes, and closing the socket is what wakes a blocked
 * call.
 */
#include "conn/ws_link.hpp"

#include <cctype>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace agent::conn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;

Result<Url> ParseUrl(std::string_view url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(fmt::format("parse \"{}\": missing protocol scheme", url));
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  auto authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target.insert(0, "/");
  if (authority.empty()) return Fail(fmt::format("parse \"{}\": missing host", url));
  if (authority.front() == '[') {  // [v6]:port
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("parse \"{}\": missing ']' in host", url));
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.scheme != "wss" && u.scheme != "ws") return Fail(fmt::format("bad scheme \"{}\"", u.scheme));
  // Also covers a bare trailing colon, as in "host:", which leaves the port empty.
  if (u.port.empty()) u.port = u.scheme == "wss" ? "443" : "80";
  for (char c : u.port) {
    if (c < '0' || c > '9') return Fail(fmt::format("parse \"{}\": invalid port \":{}\" after host", url, u.port));
  }
  return u;
}

struct WsLink::Impl {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // The thread starts inside the initializer list, so it has to stay the last member: run() may
  // use the others at once. The work guard keeps run() from returning while nothing is pending.
  Impl(std::shared_ptr<net::ssl::context> ctx, DialOptions o)
      : tls(std::move(ctx)),
        opts(std::move(o)),
        work(net::make_work_guard(ioc)),
        ws(ioc, *tls),
        deadline(ioc),
        resolver(ioc),
        thread([this] { ioc.run(); }) {}

  // Closing the socket makes pending operations complete, dropping the guard then lets run()
  // return, and the join comes before any member is destroyed. Must not run on the I/O thread,
  // which cannot join itself.
  ~Impl() {
    net::post(ioc, [this] { Shutdown(); });
    work.reset();
    thread.join();
  }

  // Runs `start` on the I/O thread and waits for the completion it reports.
  template <class Start>
  error_code Await(Start&& start) {
    // The promise and the caller's locals can be captured by reference because this frame waits
    // for the result. `start` must report exactly once, and calling this from the I/O thread would
    // deadlock. Completion handlers copy `done`, since the parameter is gone once `start` returns.
    std::promise<error_code> done;
    auto result = done.get_future();
    net::post(ioc, [&] { start([&done](error_code ec) { done.set_value(ec); }); });
    return result.get();
  }

  // I/O thread only. Drops the TCP connection without a close frame; the timer goes first so that
  // it cannot later mark the link as timed out.
  void Shutdown() {
    deadline.cancel();
    beast::get_lowest_layer(ws).close();
  }

  // I/O thread only. There is one timer per link: setting a new expiry cancels the earlier wait,
  // so the last deadline given wins.
  void ArmDeadline(std::chrono::steady_clock::time_point tp) {
    deadline.expires_at(tp);
    deadline.async_wait([this](error_code ec) {
      if (ec) return;  // re-armed or cancelled
      timed_out = true;
      beast::get_lowest_layer(ws).close();
    });
  }

  // The timeout is tested first, because a socket closed by the timer reports only a generic
  // error. A peer's close with code 1001 and reason "bye" reads "websocket: close 1001 bye".
  std::string ReadError(const error_code& ec) const {
    if (timed_out) return "i/o timeout";
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      return fmt::format("websocket: close {} {}", static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size()));
    }
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    return ec.message();
  }

  // Declared ahead of `ws`, which is built from this context, and so destroyed after it.
  std::shared_ptr<net::ssl::context> tls;
  DialOptions opts;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  Stream ws;
  net::steady_timer deadline;
  tcp::resolver resolver;
  beast::flat_buffer rbuf;
  bool timed_out = false;  // touched on the I/O thread, read by the reader after its completion
  std::thread thread;
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsLink::~WsLink() = default;

Result<std::shared_ptr<WsLink>> WsLink::Dial(const std::string& url, const platform::TlsConfig& tls,
                                             DialOptions options, std::string* response) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "wss") return Fail(fmt::format("bad scheme \"{}\": only wss is supported", u->scheme));
  auto impl = std::make_unique<Impl>(tls.context, std::move(options));
  Impl& s = *impl;
  // One absolute limit shared by the stages: with 20 s allowed and 3 s spent on the lookup,
  // connect, TLS and upgrade have 17 s left together.
  const auto handshake_deadline = std::chrono::steady_clock::now() + s.opts.handshake_timeout;

  tcp::resolver::results_type endpoints;
  auto ec = s.Await([&](auto done) {
    s.resolver.async_resolve(u->host, u->port, [&, done](error_code e, tcp::resolver::results_type r) {
      endpoints = std::move(r);
      done(e);
    });
  });
  if (ec) return Fail(fmt::format("dial tcp: lookup {}: {}", u->host, ec.message()));

  // An IPv6 host gets its brackets back, so "::1" and "8443" become "[::1]:8443".
  const std::string host_port = u->host.find(':') == std::string::npos ? u->host + ":" + u->port
                                                                        : "[" + u->host + "]:" + u->port;
  if (s.opts.on_connect) s.opts.on_connect(host_port);

  ec = s.Await([&](auto done) {
    auto& tcp_stream = beast::get_lowest_layer(s.ws);
    tcp_stream.expires_at(handshake_deadline);
    tcp_stream.async_connect(endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return Fail(fmt::format("dial tcp {}: {}", host_port, ec.message()));

  ec = s.Await([&](auto done) {
    auto& ssl = s.ws.next_layer();
    // The server name goes into the TLS hello, so it must be set before the handshake starts.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), u->host.c_str())) {
      done(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      return;
    }
    // Checks that the certificate was issued for this host; skipped when `insecure` is set.
    if (!tls.insecure) ssl.set_verify_callback(net::ssl::host_name_verification(u->host));
    ssl.async_handshake(net::ssl::stream_base::client, done);
  });
  if (ec) return Fail(fmt::format("tls: {}", ec.message()));

  websocket::response_type res;
  ec = s.Await([&](auto done) {
    s.ws.read_message_max(s.opts.read_limit);
    s.ws.write_buffer_bytes(4096);
    s.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "Telvarix-agent");
    }));
    // Called on the I/O thread while a read is in progress, so the handlers must not block or call
    // Read, Write or Ping. SetReadDeadline and Close only post and may be used there.
    s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view payload) {
      std::string_view p(payload.data(), payload.size());
      if (kind == websocket::frame_type::ping && s.opts.on_ping) s.opts.on_ping(p);
      if (kind == websocket::frame_type::pong && s.opts.on_pong) s.opts.on_pong(p);
    });
    // The default port is left out of the Host header; any other is sent as host:port.
    const std::string host_header = (u->port == "443") ? u->host : host_port;
    s.ws.async_handshake(res, host_header, u->target, [&s, done](error_code e) {
      // Lifts the handshake limit, which would otherwise go on to abort later reads and writes.
      beast::get_lowest_layer(s.ws).expires_never();
      done(e);
    });
  });
  if (ec) {
    // Here the server did answer, so `res` holds its status.
    if (ec == websocket::error::upgrade_declined) {
      return Fail(fmt::format("websocket: bad handshake (status {})", res.result_int()));
    }
    return Fail(fmt::format("websocket: {}", ec.message()));
  }
  if (response) {
    std::ostringstream text;
    text << res.base();
    *response = text.str();
  }
  return std::shared_ptr<WsLink>(new WsLink(std::move(impl)));
}

// Blocks until a whole message, a failure or the deadline. Only one read may be outstanding at a
// time.
Result<Frame> WsLink::Read() {
  Impl& s = *impl_;
  Frame frame;
  auto ec = s.Await([&](auto done) {
    s.ws.async_read(s.rbuf, [&s, &frame, done](error_code e, std::size_t) {
      if (!e) {
        frame.data = beast::buffers_to_string(s.rbuf.data());
        frame.binary = s.ws.got_binary();
      }
      // Emptied after failures too, so the next message never starts with leftover bytes.
      s.rbuf.consume(s.rbuf.size());
      done(e);
    });
  });
  if (ec) {
    std::string text;
    // The error text is formed on the I/O thread, which owns the stream's state.
    s.Await([&](auto done) {
      text = s.ReadError(ec);
      done(error_code());
    });
    return Fail(std::move(text));
  }
  return frame;
}

// `data` is not copied; it need only live until this returns. Writers must take turns, though a
// Read may be waiting meanwhile.
Result<void> WsLink::Write(std::string_view data, bool binary) {
  Impl& s = *impl_;
  auto ec = s.Await([&](auto done) {
    s.ws.binary(binary);
    s.ws.async_write(net::buffer(data.data(), data.size()), [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) return Fail(ec.message());
  return {};
}

Result<void> WsLink::Ping(std::string_view payload) {
  Impl& s = *impl_;
  websocket::ping_data data;
  // A control frame carries at most 125 bytes: of a 200-byte payload the first 125 are sent.
  const auto part = payload.substr(0, std::min<size_t>(payload.size(), data.max_size()));
  data.assign(part.data(), part.size());
  auto ec = s.Await([&](auto done) { s.ws.async_ping(data, done); });
  if (ec) return Fail(ec.message());
  return {};
}

// Waits for the peer's answering close frame. The deadline takes over the read timer, and when it
// fires the socket is closed, which ends the wait with an error.
Result<void> WsLink::WriteClose(uint16_t code, std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  auto ec = s.Await([&](auto done) {
    s.ArmDeadline(deadline);
    s.ws.async_close(websocket::close_reason(code), done);
  });
  if (ec) return Fail(ec.message());
  return {};
}

// Returns before the timer is set. The captured reference holds because the destructor joins the
// thread only after posted work has run.
void WsLink::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  net::post(s.ioc, [&s, deadline] { s.ArmDeadline(deadline); });
}

// Does not wait; a blocked Read or Write then returns with an error.
void WsLink::Close() {
  Impl& s = *impl_;
  net::post(s.ioc, [&s] { s.Shutdown(); });
}

}  // namespace agent::conn
