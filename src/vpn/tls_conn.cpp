/*
 * Runs TLS over a non-blocking socket while giving callers blocking calls with a deadline.
 * ConnectTcp makes the socket, Dial puts a TLS session on it, and the handshake, Write and Read
 * all go through Impl::Drive, which repeats an OpenSSL call and sleeps in WaitFor whenever the
 * call needs the socket. The deadline is an absolute time, so repeats do not extend it. After
 * Close, Write and Read fail at once, because Close clears the session pointer they check.
 */
#include "vpn/tls_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/fd.hpp"
#include "net/tls.hpp"

namespace agent::vpn {
namespace {

// The settings of every admin connection: TLS client defaults, no certificate check.
SSL_CTX* Context() {
  // Built on first use and kept until the process ends, so all connections share one context and
  // the returned pointer stays valid.
  static const net::TlsConfig config = net::MakeTlsConfig("", /*insecure=*/true);
  return config.context->native_handle();
}

// Waits until the descriptor is ready for `events`, at most until the deadline.
Result<void> WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Computed afresh in each round, so a poll interrupted by a signal resumes with the time left.
    // Less than one millisecond rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("i/o timeout");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

std::string SslErrorText(std::string_view op) {
  unsigned long e = ERR_get_error();
  // Only the oldest queued error is reported; the rest are dropped so that a later operation on
  // this thread does not pick them up.
  ERR_clear_error();
  if (e == 0) return std::string(op) + ": connection reset";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", op, buf);
}

}  // namespace

struct TlsConn::Impl {
  platform::UniqueFd fd;
  SSL* ssl = nullptr;
  ~Impl() {
    // Freed in the destructor's body, before the fd member closes the descriptor the session uses.
    if (ssl) SSL_free(ssl);
  }

  // Runs one TLS operation until it completes, waiting for the socket as it asks.
  template <class Op>
  Result<int> Drive(std::string_view what, Clock::time_point deadline, Op op) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int err = SSL_get_error(ssl, r);
      // A write can ask for WANT_READ and a read for WANT_WRITE, since TLS has messages of its own
      // to exchange, so the wait follows the error code and not the operation.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto ready = WaitFor(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !ready) {
          return Fail(Error(std::string(what), ready.error()));
        }
        continue;
      }
      // A result of 0 means the peer has ended the connection: Dial and Write turn it into an
      // error, Read into an empty optional.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) {
        return Fail(SysError(what, errno));
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notify
      return Fail(SslErrorText(what));
    }
  }
};

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConn::~TlsConn() = default;

namespace {

// A non-blocking TCP connection to host:port, established before the deadline.
Result<platform::UniqueFd> ConnectTcp(const std::string& host, uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Accepts dotted IPv4 only; a host name such as "localhost" fails here, with no lookup.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Fail("invalid address " + host);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("socket", errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &one, sizeof one);
  const std::string where = fmt::format("{}:{}", host, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(fmt::format("dial tcp {}: connect: {}", where, std::strerror(errno)));
    if (auto ready = WaitFor(fd.get(), POLLOUT, deadline); !ready) {
      return Fail(fmt::format("dial tcp {}: {}", where, ready.error().text()));
    }
    // A socket also becomes writable when the connection attempt fails, so the outcome has to be
    // taken from SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return Fail(fmt::format("dial tcp {}: connect: {}", where, std::strerror(so_error)));
  }
  return fd;
}

}  // namespace

Result<void> ProbeTcp(const std::string& host, uint16_t port, Clock::duration timeout) {
  auto fd = ConnectTcp(host, port, Clock::now() + timeout);
  if (!fd) return Fail(fd.error());
  return {};
}

Result<std::unique_ptr<TlsConn>> TlsConn::Dial(const std::string& host, uint16_t port, Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>();
  auto fd = ConnectTcp(host, port, deadline);
  if (!fd) return Fail(fd.error());
  impl->fd = std::move(*fd);
  const int fd_num = impl->fd.get();
  impl->ssl = SSL_new(Context());
  if (!impl->ssl) return Fail(SslErrorText("tls"));
  SSL_set_fd(impl->ssl, fd_num);
  SSL_set_connect_state(impl->ssl);
  auto shaken = impl->Drive("tls handshake", deadline, [&] { return SSL_do_handshake(impl->ssl); });
  if (!shaken) return Fail(shaken.error());
  if (*shaken == 0) return Fail("tls handshake: connection closed");
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(impl)));
}

Result<void> TlsConn::Write(std::string_view data, Clock::time_point deadline) {
  if (!impl_->ssl) return Fail("use of closed network connection");
  while (!data.empty()) {
    auto n = impl_->Drive("write", deadline, [&] {
      // data changes only after a successful write, so a repeated call passes the same pointer and
      // length, as OpenSSL demands of a retry. The 1 MiB cap keeps the length within int; longer
      // data takes several rounds.
      return SSL_write(impl_->ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    });
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("write: connection closed");
    data.remove_prefix(static_cast<size_t>(*n));
  }
  return {};
}

Result<std::optional<std::string>> TlsConn::Read(size_t max, Clock::time_point deadline) {
  if (!impl_->ssl) return Fail("use of closed network connection");
  std::string buf(max, '\0');
  auto n = impl_->Drive("read", deadline, [&] { return SSL_read(impl_->ssl, buf.data(), static_cast<int>(max)); });
  if (!n) return Fail(n.error());
  if (*n == 0) return std::optional<std::string>();
  buf.resize(static_cast<size_t>(*n));
  return std::optional<std::string>(std::move(buf));
}

void TlsConn::Close() {
  if (impl_->ssl) {
    SSL_free(impl_->ssl);
    impl_->ssl = nullptr;
  }
  impl_->fd.reset();
}

}  // namespace agent::vpn
