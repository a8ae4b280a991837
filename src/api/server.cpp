#include "api/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/exchange.hpp"
#include "info/info.hpp"
#include "log/log.hpp"
#include "msg/json.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"

namespace agent::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using Request = HttpRequest;
using Response = HttpResponse;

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

// The agent info, read afresh; members that could not be read are null.
Response Status(const Request& req, const info::InfoPort& port) {
  info::AgentFileInfo info;
  (void)port.Read(info);  // logged there
  return MakeResponse(req, http::status::ok, kJsonType, info::EncodeCompact(info));
}

// "/logs" when the system log cannot be opened: the reason instead of the content.
Response LogsUnreadable(const Request& req, const Error& error) {
  LOG_ERRORF("Failed to read logs: {}", error);
  const nlohmann::json body = {{"logs", ""}, {"stderr", error.text()}};
  return MakeResponse(req, http::status::ok, kJsonType, msg::DumpCompact(body));
}

// The number of bytes at the end of `text` that start a UTF-8 sequence not complete yet.
size_t IncompleteTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Text as it appears inside a JSON string (without the quotes).
void AppendEscaped(std::string& out, std::string_view text) {
  std::string quoted;
  msg::AppendString(quoted, text);
  out.append(quoted, 1, quoted.size() - 2);
}

// "/logs" with the whole system log, read and sent a piece at a time, so that memory stays
// bounded whatever the size of the log: {"logs":"<content>","stderr":"<read error or empty>"}.
class LogStream {
 public:
  static constexpr size_t kPiece = 4096;

  static Result<std::unique_ptr<LogStream>> Open(const Request& req) {
    // Opened without blocking and only as a regular file: this runs on the I/O loop, which a FIFO
    // or a device in the log's place would otherwise freeze.
    auto file = platform::OpenInputFile(paths::Resolve(paths::kLogMessages));
    if (!file) return Fail(file.error());
    return std::unique_ptr<LogStream>(new LogStream(req, std::move(*file)));
  }

  http::response_serializer<http::buffer_body>& Serializer() { return serializer_; }
  bool KeepAlive() const { return response_.keep_alive(); }

  // The next piece of the body.
  void Fill() {
    out_.clear();
    if (!started_) {
      out_ = R"({"logs":")";
      started_ = true;
    }
    char buf[kPiece];
    ssize_t n = 0;
    while (remaining_ > 0 && (n = ::read(fd_.get(), buf, std::min(sizeof buf, remaining_))) < 0 && errno == EINTR) {
    }
    if (n > 0) remaining_ -= static_cast<size_t>(n);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      const size_t complete = pending_.size() - IncompleteTail(pending_);
      AppendEscaped(out_, std::string_view(pending_).substr(0, complete));
      pending_.erase(0, complete);
    } else {
      std::string error;
      if (n < 0) {
        error = SysError("read", path_, errno).text();
        LOG_ERRORF("Failed to read logs: {}", error);
      }
      AppendEscaped(out_, pending_);
      out_ += R"(","stderr":)";
      msg::AppendString(out_, error);
      out_ += "}";
      finished_ = true;
    }
    response_.body().data = out_.data();
    response_.body().size = out_.size();
    response_.body().more = !finished_;
  }

 private:
  LogStream(const Request& req, platform::InputFile file)
      : path_(std::move(file.path)),
        fd_(std::move(file.fd)),
        response_(http::status::ok, req.version()),
        serializer_(response_),
        // What the log holds now; a log that grows meanwhile does not hold the connection for ever.
        remaining_(static_cast<size_t>(file.st.st_size)) {
    response_.set(http::field::content_type, kJsonType);
    response_.set(http::field::date, HttpDate());
    response_.keep_alive(req.keep_alive());
    if (req.version() >= 11) response_.chunked(true);
    else response_.keep_alive(false);  // the end of the body is the end of the connection
  }

  std::string path_;
  platform::UniqueFd fd_;
  http::response<http::buffer_body> response_;
  http::response_serializer<http::buffer_body> serializer_;
  std::string out_;      // the piece being written
  std::string pending_;  // the start of a UTF-8 sequence whose rest is not read yet
  size_t remaining_ = SIZE_MAX;  // bytes still to send
  bool started_ = false;
  bool finished_ = false;
};

Response NotFound(const Request& req) {
  Response res = MakeResponse(req, http::status::not_found, kTextType, "404 page not found\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

std::string_view PathOf(const Request& req) {
  const std::string_view target = req.target();
  return target.substr(0, target.find('?'));
}

// Every route but "/logs", which is streamed.
Response Route(const Request& req, const info::InfoPort& info) {
  const std::string_view path = PathOf(req);
  if (path == "/status") return Status(req, info);
  return NotFound(req);
}

}  // namespace

void LimitParser(RequestParser& parser) {
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
}

bool BodyAllowed(const RequestParser& parser) { return !parser.chunked(); }

bool IsLogStream(const Request& req) { return req.method() != http::verb::head && PathOf(req) == "/logs"; }

Response Answer(const Request& req, const info::InfoPort& info) {
  Response response;
  if (PathOf(req) == "/logs") {
    // The length of the log is not known before it is read: the header goes without it.
    response = MakeResponse(req, http::status::ok, kJsonType, "");
    response.erase(http::field::content_length);
  } else {
    response = Route(req, info);
  }
  if (req.method() == http::verb::head) {
    // The header of the answer a GET would get, its Content-Length included, and no body.
    const auto length = response.find(http::field::content_length);
    const std::string declared = length == response.end() ? "" : std::string(length->value());
    response.body().clear();
    if (!declared.empty()) response.set(http::field::content_length, declared);
  }
  return response;
}

namespace {

// ---- Connections ----

class Session;

// What the listening side and its sessions share on the loop. Sessions keep it alive while
// their handlers are in flight, so nothing here outlives its use whatever the order of ending.
struct Listening {
  Listening(asio::io_context& ioc, Protocol protocol, const ApiServerLimits& limits, const info::InfoPort& info)
      : protocol(protocol), acceptor(ioc), retry(ioc), limits(limits), info(info) {}

  Protocol protocol;
  Acceptor acceptor;
  asio::steady_timer retry;
  ApiServerLimits limits;
  const info::InfoPort& info;
  std::set<Session*> sessions;
  std::size_t log_streams = 0;  // sessions sending "/logs" now
  bool stopped = false;
  bool accept_fault_logged = false;  // until an accept succeeds again
  bool cap_logged = false;           // until the sessions are below the cap again
};

// One client connection: requests are answered one after the other; each exchange (reading the
// request and writing the answer) must finish within the deadline or the connection is closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Protocol::socket socket, std::shared_ptr<Listening> listening)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), listening_(std::move(listening)) {
    listening_->sessions.insert(this);
  }
  ~Session() {
    EndLogs();
    listening_->sessions.erase(this);
  }

  // When the session last made progress: began to wait for a request, began an answer, or sent
  // a piece of "/logs". The session with the oldest is the one idle or slow for longest.
  std::chrono::steady_clock::time_point Since() const { return since_; }

  void ReadRequest() {
    since_ = std::chrono::steady_clock::now();
    timer_.expires_after(listening_->limits.request_deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    parser_.emplace();
    LimitParser(*parser_);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                     std::size_t) { self->OnHeader(ec); });
  }

  // Ends the connection; its handlers in flight finish with an error and let the session go.
  void Close() {
    if (closed_) return;
    closed_ = true;
    listening_->sessions.erase(this);
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  void OnHeader(boost::system::error_code ec) {
    if (ec || closed_ || !BodyAllowed(*parser_)) return Close();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(boost::system::error_code ec) {
    if (ec || closed_) return Close();
    since_ = std::chrono::steady_clock::now();
    const Request& req = parser_->get();
    if (IsLogStream(req)) {
      if (listening_->log_streams >= listening_->limits.max_log_streams) {
        LOG_WARNINGF("Local API: {} \"/logs\" answers in progress, refusing another", listening_->log_streams);
        response_ = MakeResponse(req, http::status::service_unavailable, kTextType,
                                 "too many \"/logs\" requests at once, try again later\n");
        response_.keep_alive(false);  // the connection goes too: a refused client holds no session
      } else if (auto stream = LogStream::Open(req)) {
        logs_ = std::move(*stream);
        ++listening_->log_streams;
        return WriteLogs();
      } else {
        response_ = LogsUnreadable(req, stream.error());
      }
    } else {
      response_ = Answer(req, listening_->info);
    }
    http::async_write(socket_, response_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(boost::system::error_code ec) {
    if (ec || closed_ || !response_.keep_alive()) return Close();
    ReadRequest();
  }

  void WriteLogs() {
    since_ = std::chrono::steady_clock::now();
    logs_->Fill();
    http::async_write(socket_, logs_->Serializer(),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnLogsWritten(ec); });
  }

  void OnLogsWritten(boost::system::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec || closed_) return Close();
    if (!logs_->Serializer().is_done()) return WriteLogs();
    const bool keep_alive = logs_->KeepAlive();
    EndLogs();
    if (!keep_alive) return Close();
    ReadRequest();
  }

  Protocol::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Listening> listening_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  void EndLogs() {
    if (!logs_) return;
    logs_.reset();
    --listening_->log_streams;
  }

  std::unique_ptr<LogStream> logs_;  // while "/logs" is being sent
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool closed_ = false;
};

bool IsTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Takes one waiting connection, close-on-exec from the start. At the session cap the session
// idle or slow for longest is closed to make room: clients that only hold connections open
// cannot keep others out. Gives back the errno of a failure, 0 otherwise.
int AcceptOne(const std::shared_ptr<Listening>& l) {
  platform::UniqueFd fd(::accept4(l->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return errno;
  if (l->sessions.size() >= l->limits.max_sessions && !l->sessions.empty()) {
    if (!l->cap_logged) {
      LOG_WARNINGF("Local API: {} sessions open, closing the one idle or slow for longest", l->sessions.size());
      l->cap_logged = true;
    }
    Session* oldest = *std::min_element(l->sessions.begin(), l->sessions.end(),
                                        [](const Session* a, const Session* b) { return a->Since() < b->Since(); });
    oldest->Close();
  } else if (l->sessions.size() + 1 < l->limits.max_sessions) {
    l->cap_logged = false;
  }
  try {
    boost::system::error_code ec;
    Protocol::socket socket(l->acceptor.get_executor());
    socket.assign(l->protocol, fd.get(), ec);
    if (ec) return ec.value();
    fd.release();
    std::make_shared<Session>(std::move(socket), l)->ReadRequest();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const boost::system::system_error& e) {
    return e.code().value();
  }
  return 0;
}

void AcceptNext(const std::shared_ptr<Listening>& l);

void OnReadable(const std::shared_ptr<Listening>& l, boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted || l->stopped) return;
  const int err = ec ? ec.value() : AcceptOne(l);
  if (err == 0) l->accept_fault_logged = false;
  if (err == 0 || err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) {
    AcceptNext(l);
  } else if (IsTransientAcceptError(err)) {
    // The connection waits in the backlog; accepting again at once would only spin.
    if (!l->accept_fault_logged) {
      LOG_ERRORF("Local API: cannot accept a connection, retrying every {} ms: {}", l->limits.accept_retry.count(),
                 SysError("accept", err));
      l->accept_fault_logged = true;
    }
    l->retry.expires_after(l->limits.accept_retry);
    l->retry.async_wait([l](boost::system::error_code ec) {
      if (!ec && !l->stopped) AcceptNext(l);
    });
  } else {
    LOG_ERROR("Failed to serve HTTP request", SysError("accept", err));
  }
}

void AcceptNext(const std::shared_ptr<Listening>& l) {
  l->acceptor.async_wait(Acceptor::wait_read, [l](boost::system::error_code ec) { OnReadable(l, ec); });
}

// Ends everything on the loop; sessions go as their handlers finish.
void Shutdown(Listening& l) {
  l.stopped = true;
  boost::system::error_code ignored;
  l.acceptor.close(ignored);
  l.retry.cancel();
  const std::set<Session*> open = l.sessions;
  for (Session* s : open) s->Close();
}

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
  if (colon == std::string::npos || host_port.ends_with(']')) return Fail(fmt::format("{}: address {}: missing port in address", what, host_port));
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

// The identity of the socket file this server made, so that Stop removes nothing else.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> SocketAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view url) {
  auto parsed = platform::ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  const bool has_authority = !parsed->host.empty() || !parsed->port.empty();
  return ListenAddress{.scheme = parsed->scheme,
                       .host = has_authority ? platform::HostPort(*parsed) : "",
                       .path = parsed->path};
}

struct ApiServer::Running {
  std::shared_ptr<Listening> listening;
  std::string unix_path;        // removed when the server stops, if it still holds our socket
  std::optional<FileId> socket_file;
  std::uint16_t port = 0;
};

ApiServer::ApiServer(platform::IoLoop& loop, const info::InfoPort& info, ApiServerLimits limits)
    : loop_(loop), info_(info), limits_(limits) {}

ApiServer::~ApiServer() { Stop(); }

Result<void> ApiServer::Start(const std::string& addr) {
  std::lock_guard lock(m_);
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

  LOG_INFO("Successfully started local server");
  if (is_unix) {
    // A socket left by an earlier run goes; any other file at the path is not ours to remove.
    struct stat st;
    if (::lstat(address->path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      Error e(fmt::format("listen unix {}: the path exists and is not a socket", address->path));
      LOG_ERROR("Failed to open unix socket: ", e);
      return Fail(std::move(e));
    }
    ::unlink(address->path.c_str());  // failure is fine: bind reports what matters
  }
  auto listener = is_unix ? ListenUnix(address->path) : ListenTcp(address->host);
  if (!listener) {
    LOG_ERROR("Failed to open unix socket: ", listener.error());
    return Fail(listener.error());
  }

  auto running = std::make_unique<Running>();
  running->port = is_unix ? 0 : BoundPort(listener->fd.get());
  if (is_unix) {
    running->unix_path = address->path;
    running->socket_file = SocketAt(address->path);
  }
  auto listening = std::make_shared<Listening>(loop_.Context(), listener->protocol, limits_, info_);
  boost::system::error_code ec;
  loop_.Call([&] {
    listening->acceptor.assign(listener->protocol, listener->fd.get(), ec);
    if (!ec) AcceptNext(listening);
  });
  if (ec) {
    Error e(ec.message());
    LOG_ERROR("Failed to open unix socket: ", e);
    if (running->socket_file) ::unlink(address->path.c_str());
    return Fail(std::move(e));
  }
  listener->fd.release();
  running->listening = std::move(listening);
  running_ = std::move(running);
  return {};
}

void ApiServer::Stop() {
  std::lock_guard lock(m_);
  if (!running_) return;
  // The last reference held here is dropped on the loop, where the sockets live.
  loop_.Call([listening = std::move(running_->listening)]() mutable {
    Shutdown(*listening);
    listening.reset();
  });
  if (running_->socket_file) {
    const auto now = SocketAt(running_->unix_path);
    if (now && now->dev == running_->socket_file->dev && now->ino == running_->socket_file->ino) {
      ::unlink(running_->unix_path.c_str());
    }
  }
  running_.reset();
}

std::uint16_t ApiServer::Port() const {
  std::lock_guard lock(m_);
  return running_ ? running_->port : 0;
}

}  // namespace agent::api
