#include "api/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/info_file.hpp"
#include "log/log.hpp"
#include "msg/json.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace agent::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ---- Routes ----

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
}

Response MakeResponse(const Request& req, http::status status, std::string_view content_type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::date, HttpDate());
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The agent info file, read afresh; members that could not be read are null.
Response Status(const Request& req) {
  AgentFileInfo info;
  (void)info.GetActivationDetails();  // logged there
  return MakeResponse(req, http::status::ok, kJsonType, EncodeCompact(info));
}

// The whole system log, or the reason it could not be read.
Response Logs(const Request& req) {
  nlohmann::json body = {{"logs", ""}, {"stderr", ""}};
  if (auto logs = platform::ReadFile(paths::Resolve(paths::kLogMessages))) {
    body["logs"] = std::move(*logs);
  } else {
    LOG_ERRORF("Failed to read logs: {}", logs.error());
    body["stderr"] = logs.error().text();
  }
  return MakeResponse(req, http::status::ok, kJsonType, msg::DumpCompact(body));
}

Response NotFound(const Request& req) {
  Response res = MakeResponse(req, http::status::not_found, kTextType, "404 page not found\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

Response Route(const Request& req) {
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/status") return Status(req);
  if (path == "/logs") return Logs(req);
  return NotFound(req);
}

// ---- Connections ----

// One client connection: requests are answered one after the other; each exchange (reading the
// request and writing the answer) must finish within the deadline or the connection is closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Protocol::socket socket, std::chrono::milliseconds deadline)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), deadline_(deadline) {}

  void ReadRequest() {
    timer_.expires_after(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(boost::system::error_code ec) {
    if (ec) return Close();
    response_ = Route(parser_->get());
    http::async_write(socket_, response_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(boost::system::error_code ec) {
    if (ec || !response_.keep_alive()) return Close();
    ReadRequest();
  }

  void Close() {
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Protocol::socket socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds deadline_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
};

// ---- Listening ----

struct Listener {
  platform::UniqueFd fd;
  Protocol protocol;
};

// A listening socket, close-on-exec and non-blocking. `what` starts every error text.
Result<Listener> ListenOn(int family, int protocol, const sockaddr* address, socklen_t length,
                          const std::string& what) {
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return Fail(SysError(what + ": socket", errno));
  if (family != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd.get(), address, length) != 0) return Fail(SysError(what + ": bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(SysError(what + ": listen", errno));
  return Listener{std::move(fd), Protocol(family, protocol)};
}

Result<Listener> ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return Fail(SysError(what + ": bind", EINVAL));
  std::memcpy(address.sun_path, path.data(), path.size());
  return ListenOn(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1), what);
}

// host:port, with the host in brackets for IPv6; an empty host listens on every address.
Result<Listener> ListenTcp(const std::string& host_port) {
  const std::string what = "listen tcp " + host_port;
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("{}: address {}: missing port in address", what, host_port));
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(fmt::format("{}: lookup {}: {}", what, host_port, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  Result<Listener> result = Fail(what + ": no address");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    result = ListenOn(ai->ai_family, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen, what);
    if (result) break;
  }
  return result;
}

bool IsTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int PercentValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view url) {
  const auto fail = [&](std::string_view reason) { return Fail(fmt::format("parse \"{}\": {}", url, reason)); };
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }

  ListenAddress out;
  std::string_view rest = url;
  if (!rest.empty() && rest.front() == ':') return fail("missing protocol scheme");
  if (!rest.empty() && is_alpha(rest.front())) {
    size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                               rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      for (char c : rest.substr(0, i)) out.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      rest.remove_prefix(i + 1);
    }
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      for (char c : authority.substr(colon + 1)) {
        if (!is_digit(c)) return fail(fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
      }
    }
    out.host = authority;
  } else if (out.scheme.empty()) {
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  } else if (!rest.starts_with('/')) {
    return out;  // scheme:opaque carries no path
  }

  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.path.push_back(rest[i]);
      continue;
    }
    const int hi = i + 1 < rest.size() ? PercentValue(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? PercentValue(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(fmt::format("invalid URL escape \"{}\"", rest.substr(i, 3)));
    out.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct ApiServer::Running {
  Running(Protocol protocol, std::chrono::milliseconds deadline) : protocol(protocol), deadline(deadline) {}

  void AcceptNext() {
    acceptor.async_wait(Acceptor::wait_read, [this](boost::system::error_code ec) { OnReadable(ec); });
  }

  void OnReadable(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    const int err = ec ? ec.value() : AcceptOne();
    if (err == 0 || err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) {
      AcceptNext();
    } else if (IsTransientAcceptError(err)) {
      retry.expires_after(kAcceptRetryPause);
      retry.async_wait([this](boost::system::error_code ec) {
        if (!ec) AcceptNext();
      });
    } else {
      LOG_ERROR("Failed to serve HTTP request", SysError("accept", err));
    }
  }

  // Takes one waiting connection; accept4 makes it close-on-exec from the start.
  int AcceptOne() {
    platform::UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return errno;
    boost::system::error_code ec;
    Protocol::socket socket(ioc);
    socket.assign(protocol, fd.get(), ec);
    if (ec) return ec.value();
    fd.release();
    std::make_shared<Session>(std::move(socket), deadline)->ReadRequest();
    return 0;
  }

  asio::io_context ioc{1};
  Protocol protocol;
  Acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds deadline;
  std::string unix_path;  // removed when the server stops
  std::thread thread;
};

ApiServer::ApiServer(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

ApiServer::~ApiServer() { Stop(); }

Result<void> ApiServer::Start(const std::string& addr) {
  if (running_) return Fail("the local API server is already running");
  auto address = ParseListenAddress(addr);
  if (!address) {
    LOG_ERRORF("Failed to parse address {}", addr);
    return Fail(address.error());
  }
  LOG_INFOF("Parsed URL scheme={} host={} path={}", address->scheme, address->host, address->path);
  const bool is_unix = address->scheme == "unix";
  if (!is_unix && address->scheme != "tcp" && !address->scheme.empty()) {
    return Fail(fmt::format("Invalid protocol {}", addr));
  }
  if (is_unix) ::unlink(address->path.c_str());  // a socket file left by an earlier run; failure is fine

  LOG_INFO("Successfully started local server");
  auto listener = is_unix ? ListenUnix(address->path) : ListenTcp(address->host);
  if (!listener) {
    LOG_ERROR("Failed to open unix socket: ", listener.error());
    return Fail(listener.error());
  }
  auto running = std::make_unique<Running>(listener->protocol, request_deadline_);
  boost::system::error_code ec;
  running->acceptor.assign(listener->protocol, listener->fd.get(), ec);
  if (ec) {
    Error e(ec.message());
    LOG_ERROR("Failed to open unix socket: ", e);
    return Fail(std::move(e));
  }
  listener->fd.release();
  if (is_unix) running->unix_path = address->path;
  running_ = std::move(running);
  running_->AcceptNext();
  running_->thread = std::thread([r = running_.get()] { r->ioc.run(); });
  return {};
}

void ApiServer::Stop() {
  if (!running_) return;
  running_->ioc.stop();
  if (running_->thread.joinable()) running_->thread.join();
  if (!running_->unix_path.empty()) ::unlink(running_->unix_path.c_str());
  running_.reset();  // closes the listening socket and every open connection
}

std::uint16_t ApiServer::Port() const {
  if (!running_) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(running_->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

Result<void> StartApiService(const std::string& addr) {
  static ApiServer server;
  return server.Start(addr);
}

}  // namespace agent::api
