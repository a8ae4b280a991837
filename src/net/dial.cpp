#include "net/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/thread.hpp"

namespace agent::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a lookup thread shares with the strand: plain data and an eventfd, so that the thread
// never holds anything of the loop's (a strand, a handler), which may be gone when a slow lookup
// ends. The strand waits on its own duplicate of the eventfd.
struct Lookup {
  explicit Lookup(int fd) : wake(fd) {}
  ~Lookup() { ::close(wake); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const int wake;
  std::mutex m;
  error_code ec;
  tcp::resolver::results_type results;
};

// Name lookup without a resolver thread of the library's: IP literals need none, and a host name
// is looked up on a short-lived thread that wakes the strand. The dial's deadline bounds the
// wait; a lookup that outlives it finds nobody interested.
void Resolve(const Strand& strand, const std::string& host, const std::string& port,
             std::function<void(error_code, tcp::resolver::results_type)> done) {
  if (platform::IsIpLiteral(host)) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return asio::post(strand, [done, ec] { done(ec, {}); });
    unsigned short number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    auto results = tcp::resolver::results_type::create(tcp::endpoint(address, number), host, port);
    return asio::post(strand, [done, results] { done({}, results); });
  }
  auto fail = [&](error_code ec) { asio::post(strand, [done, ec] { done(ec, {}); }); };
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(error_code(errno, asio::error::get_system_category()));
  auto lookup = std::make_shared<Lookup>(fd);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(error_code(errno, asio::error::get_system_category()));
  auto ready = std::make_shared<asio::posix::stream_descriptor>(strand, own);

  auto find = [lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    error_code ec;
    tcp::resolver::results_type results;
    if (rc != 0) {
      ec = error_code(rc, asio::error::get_netdb_category());
      if (rc == EAI_NONAME) ec = asio::error::host_not_found;
    } else {
      results = tcp::resolver::results_type::create(list, host, port);
      ::freeaddrinfo(list);
    }
    {
      std::lock_guard lock(lookup->m);
      lookup->ec = ec;
      lookup->results = std::move(results);
    }
    const uint64_t one = 1;
    (void)!::write(lookup->wake, &one, sizeof one);
  };
  auto thread = platform::Thread::Start("dns", std::move(find), 64 * 1024 + platform::kDefaultStack / 4);
  if (!thread) return fail(asio::error::no_memory);
  thread->Detach();
  ready->async_wait(asio::posix::descriptor_base::wait_read, [ready, lookup, done](error_code ec) {
    if (ec) return done(ec, {});
    tcp::resolver::results_type results;
    {
      std::lock_guard lock(lookup->m);
      ec = lookup->ec;
      results = lookup->results;
    }
    done(ec, std::move(results));
  });
}

void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  const int secs = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Lookup, connect and handshake under one timer, each stage naming itself in its errors.
class Dialer final : public TlsDial, public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(const Strand& strand, std::shared_ptr<TlsSocket> socket, DialRequest request,
         std::function<void(Result<void>)> done)
      : strand_(strand), socket_(std::move(socket)), req_(std::move(request)), timer_(strand), done_(std::move(done)) {
    where_.host = req_.host;
    where_.port = req_.port;
  }

  void Begin() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->timer_.expires_at(self->req_.deadline);
      self->timer_.async_wait([self](error_code ec) {
        if (ec) return;
        self->Finish(Fail(self->Stage("i/o timeout")));
      });
      // The connect hook comes first: it is told of every attempt, one whose lookup fails too.
      if (self->req_.on_connect) self->req_.on_connect(platform::HostPort(self->where_));
      Resolve(self->strand_, self->req_.host, self->req_.port,
              [self](error_code ec, tcp::resolver::results_type r) { self->OnResolved(ec, std::move(r)); });
    });
  }

  void Abandon() override {
    finished_ = true;
    done_ = nullptr;
    timer_.cancel();
  }

 private:
  std::string Stage(std::string_view what) const {
    switch (stage_) {
      case 0:
        return fmt::format("dial tcp: lookup {}: {}", req_.host, what);
      case 1:
        return fmt::format("dial tcp {}: {}", platform::HostPort(where_), what);
      default:
        return fmt::format("tls: {}", what);
    }
  }

  void OnResolved(error_code ec, tcp::resolver::results_type endpoints) {
    if (finished_) return;
    if (ec) return Finish(Fail(Stage(ec.message())));
    stage_ = 1;
    asio::async_connect(socket_->lowest_layer(), endpoints,
                        [self = shared_from_this()](error_code e, const tcp::endpoint&) { self->OnConnected(e); });
  }

  void OnConnected(error_code ec) {
    if (finished_) return;
    if (ec) return Finish(Fail(Stage(ec.message())));
    stage_ = 2;
    if (req_.keepalive) SetKeepAlive(socket_->next_layer(), *req_.keepalive);
    // A server name is a host name: IP literals are never sent as one.
    if (!platform::IsIpLiteral(req_.host) && !SSL_set_tlsext_host_name(socket_->native_handle(), req_.host.c_str())) {
      return Finish(Fail(Stage("cannot set the server name")));
    }
    if (!req_.insecure) socket_->set_verify_callback(asio::ssl::host_name_verification(req_.host));
    socket_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code e) {
      if (self->finished_) return;
      if (e) return self->Finish(Fail(self->Stage(e.message())));
      self->Finish({});
    });
  }

  void Finish(Result<void> result) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (!result) {
      // Ends whatever is still pending on the socket.
      error_code ignored;
      socket_->lowest_layer().close(ignored);
    }
    auto done = std::move(done_);
    done(std::move(result));
  }

  Strand strand_;
  std::shared_ptr<TlsSocket> socket_;
  const DialRequest req_;
  platform::Url where_;
  asio::steady_timer timer_;
  std::function<void(Result<void>)> done_;
  int stage_ = 0;  // lookup, connect, TLS
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<TlsDial> StartTlsDial(const Strand& strand, std::shared_ptr<TlsSocket> socket, DialRequest request,
                                      std::function<void(Result<void>)> done) {
  auto dialer = std::make_shared<Dialer>(strand, std::move(socket), std::move(request), std::move(done));
  dialer->Begin();
  return dialer;
}

struct TlsStream::Impl : std::enable_shared_from_this<TlsStream::Impl> {
  Impl(platform::IoLoop& loop, std::shared_ptr<asio::ssl::context> ctx)
      : strand(asio::make_strand(loop.Context())), tls(std::move(ctx)), socket(strand, *tls), timer(strand) {}

  void Shutdown() {
    closed = true;
    timer.cancel();
    error_code ignored;
    socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    socket.lowest_layer().close(ignored);
  }

  // Runs `start` on the strand under the deadline and waits for the error code it reports; the
  // connection is closed when the deadline passes first.
  template <class Start>
  error_code Await(Clock::time_point deadline, Start&& start) {
    auto done = std::make_shared<platform::Completion<error_code>>();
    asio::dispatch(strand, [self = shared_from_this(), done, deadline, &start] {
      self->timed_out = false;  // a deadline that passed before tells nothing about this operation
      if (self->closed) return done->Set(asio::error::bad_descriptor);
      self->busy = true;
      self->timer.expires_at(deadline);
      self->timer.async_wait([self](error_code ec) {
        if (ec || !self->busy) return;  // cancelled, or the operation ended as the time ran out
        self->timed_out = true;
        self->Shutdown();
      });
      start([self, done](error_code ec) {
        self->busy = false;
        self->timer.cancel();
        done->Set(ec);
      });
    });
    return done->Wait();
  }

  // The text of a failed operation, formed on the calling task once the operation has ended.
  std::string ErrorText(std::string_view what, const error_code& ec) const {
    if (timed_out) return fmt::format("{}: i/o timeout", what);
    if (closed) return "use of closed network connection";
    return fmt::format("{}: {}", what, ec.message());
  }

  Strand strand;
  std::shared_ptr<asio::ssl::context> tls;
  TlsSocket socket;
  asio::steady_timer timer;
  // Strand state, read by the task only after its operation has completed.
  bool closed = false;
  bool timed_out = false;
  bool busy = false;  // an operation is in flight
};

TlsStream::TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() { Close(); }

Result<std::unique_ptr<TlsStream>> TlsStream::Dial(platform::IoLoop& loop, const TlsConfig& tls, DialRequest request) {
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(loop, tls.context);
  } catch (const std::exception& e) {  // no memory for the stream
    return Fail(fmt::format("dial tcp: {}", e.what()));
  }
  request.insecure = tls.insecure;
  auto done = std::make_shared<platform::Completion<Result<void>>>();
  // The dial keeps the stream's state alive through the socket's pointer.
  std::shared_ptr<TlsSocket> socket(impl, &impl->socket);
  auto dial = StartTlsDial(impl->strand, std::move(socket), std::move(request),
                           [done](Result<void> r) { done->Set(std::move(r)); });
  auto dialed = done->Wait();
  if (!dialed) return Fail(dialed.error());
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Result<void> TlsStream::Write(std::string_view data, Clock::time_point deadline) {
  Impl& s = *impl_;
  auto ec = s.Await(deadline, [&](auto done) {
    asio::async_write(s.socket, asio::buffer(data.data(), data.size()),
                      [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) return Fail(s.ErrorText("write", ec));
  return {};
}

Result<std::optional<std::string>> TlsStream::Read(size_t max, Clock::time_point deadline) {
  Impl& s = *impl_;
  std::string buf(max, '\0');
  size_t got = 0;
  auto ec = s.Await(deadline, [&](auto done) {
    s.socket.async_read_some(asio::buffer(buf), [&got, done](error_code e, std::size_t n) {
      got = n;
      done(e);
    });
  });
  // Bytes that came with the error are handed over first; the next read reports it.
  if (got > 0) {
    buf.resize(got);
    return std::optional<std::string>(std::move(buf));
  }
  // The peer ended the connection, with or without telling TLS first.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::optional<std::string>();
  if (ec) return Fail(s.ErrorText("read", ec));
  return std::optional<std::string>(std::string());
}

void TlsStream::Close() {
  asio::dispatch(impl_->strand, [self = impl_] { self->Shutdown(); });
}

Result<void> ProbeTcp(platform::IoLoop& loop, const std::string& host, uint16_t port, Clock::duration timeout) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("invalid address {}", host));
  struct Probe {
    explicit Probe(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
    tcp::socket socket;
    asio::steady_timer timer;
    platform::Completion<error_code> done;
  };
  auto probe = std::make_shared<Probe>(loop.Context());
  loop.Post([probe, endpoint = tcp::endpoint(address, port), timeout] {
    probe->timer.expires_after(timeout);
    probe->timer.async_wait([probe](error_code e) {
      if (e) return;
      probe->done.Set(asio::error::timed_out);
      error_code ignored;
      probe->socket.close(ignored);
    });
    probe->socket.async_connect(endpoint, [probe](error_code e) {
      probe->timer.cancel();
      probe->done.Set(e);
      error_code ignored;
      probe->socket.close(ignored);
    });
  });
  if (auto e = probe->done.Wait()) {
    return Fail(fmt::format("dial tcp {}:{}: {}", host, port, e == asio::error::timed_out ? "i/o timeout" : e.message()));
  }
  return {};
}

}  // namespace agent::net
