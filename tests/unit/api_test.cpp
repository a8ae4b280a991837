#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/server.hpp"
#include "info/info_file.hpp"
#include "platform/file.hpp"
#include "platform/io_loop.hpp"
#include "platform/paths.hpp"
#include "test_support.hpp"

namespace agent::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A simulated device root in a fresh temporary directory (short, so socket paths fit), with the
// agent info file that "/status" reads.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "vtrl/bin");
    std::filesystem::create_directories(root_ / "vtrl/logs");
    ASSERT_TRUE(loop_.Start());
  }

  test::SimRoot root_{"apitest"};
  info::InfoFile info_{paths::Resolve(paths::kAgentInfo)};
  platform::IoLoop loop_;
};

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

template <class Socket>
Reply Get(Socket& socket, const std::string& target, bool keep_alive = true) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  req.keep_alive(keep_alive);
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

Reply GetUnix(const std::string& path, const std::string& target) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket socket(ioc);
  socket.connect(asio::local::stream_protocol::endpoint(path));
  return Get(socket, target);
}

Reply GetTcp(std::uint16_t port, const std::string& target) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return Get(socket, target);
}

// Bytes written to a unix socket that its peer has not read yet.
int Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

constexpr std::string_view kJson = "application/json; charset=utf-8";

TEST_F(ApiTest, ServesStatusLogsAndNotFoundOverUnixSocket) {
  info_.ApiInit();
  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));

  asio::io_context ioc;
  asio::local::stream_protocol::socket socket(ioc);
  socket.connect(asio::local::stream_protocol::endpoint(sock));
  Reply status = Get(socket, "/status?fresh=1");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.content_type, kJson);
  EXPECT_EQ(status.body, info::EncodeCompact(info::DefaultInfo()));
  EXPECT_TRUE(status.body.starts_with(R"({"Connection":{"state":"disabled"},"Activation":)")) << status.body;

  // Same connection: the log file is missing.
  const std::string log_path = paths::Resolve(paths::kLogMessages);
  Reply missing = Get(socket, "/logs");
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.content_type, kJson);
  EXPECT_EQ(missing.body, R"({"logs":"","stderr":"open )" + log_path + R"(: no such file or directory"})");

  test::WriteText(log_path, "Jan 1 agent: a<b\nline \"2\"\n");
  Reply logs = GetUnix(sock, "/logs");
  EXPECT_EQ(logs.body, R"({"logs":"Jan 1 agent: a\u003cb\nline \"2\"\n","stderr":""})");

  Reply other = GetUnix(sock, "/status/x");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(other.body, "404 page not found\n");

  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// A FIFO or a device as the system log is refused at once: the I/O loop that serves "/logs" never
// waits for a writer, and the other routes go on.
TEST_F(ApiTest, LogThatIsNotARegularFileIsRefusedAtOnce) {
  info_.ApiInit();
  const std::string log_path = paths::Resolve(paths::kLogMessages);
  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));
  ASSERT_EQ(::mkfifo(log_path.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return GetUnix(sock, "/logs"); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    platform::UniqueFd(::open(log_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();  // lets the open end
    FAIL() << "\"/logs\" waited for a writer of the FIFO";
  }
  const Reply logs = answer.get();
  EXPECT_EQ(logs.status, 200u);
  EXPECT_EQ(logs.body, R"({"logs":"","stderr":"open )" + log_path + R"(: not a regular file"})");

  std::filesystem::remove(log_path);
  std::filesystem::create_symlink("/dev/zero", log_path);
  EXPECT_EQ(GetUnix(sock, "/logs").body, R"({"logs":"","stderr":"open )" + log_path + R"(: not a regular file"})");
  EXPECT_EQ(GetUnix(sock, "/status").status, 200u);
}

TEST_F(ApiTest, LogsAreStreamedWhole) {
  // Larger than many read pieces, with multi-byte characters across every piece boundary.
  std::string content;
  while (content.size() < 300000) content += "é<€>&\"\x01 line 𝄞\n";
  content += "\xff";  // not UTF-8: replaced, never fatal
  test::WriteText(paths::Resolve(paths::kLogMessages), content);
  std::string expected_logs = content;
  expected_logs.replace(expected_logs.size() - 1, 1, "\uFFFD");  // the replacement character

  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));
  asio::io_context ioc;
  asio::local::stream_protocol::socket socket(ioc);
  socket.connect(asio::local::stream_protocol::endpoint(sock));
  for (int version : {11, 10}) {  // chunked, then to the end of the connection
    http::request<http::empty_body> req{http::verb::get, "/logs", version};
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    res.body().reserve(content.size() * 2);
    http::response_parser<http::string_body> parser(std::move(res));
    parser.body_limit(10'000'000);
    http::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_EQ(parser.get()[http::field::content_type], kJson);
    const auto body = nlohmann::json::parse(parser.get().body());
    EXPECT_EQ(body.at("logs").get<std::string>(), expected_logs) << version;
    EXPECT_EQ(body.at("stderr"), "") << version;
    EXPECT_EQ(parser.get().body().find('<'), std::string::npos);
  }
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // HTTP/1.0 ends the connection
}

TEST_F(ApiTest, HeadGetsTheHeaderAloneAndTheConnectionGoesOn) {
  info_.ApiInit();
  test::WriteText(paths::Resolve(paths::kLogMessages), "a log line\n");
  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));
  asio::io_context ioc;
  asio::local::stream_protocol::socket socket(ioc);
  socket.connect(asio::local::stream_protocol::endpoint(sock));
  for (std::string target : {"/status", "/logs", "/elsewhere"}) {
    http::request<http::empty_body> head{http::verb::head, target, 11};
    http::write(socket, head);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a HEAD answer has no body whatever its header says
    http::read(socket, buffer, parser);
    EXPECT_EQ(buffer.size(), 0u) << target;  // nothing after the header
    const auto& header = parser.get();
    // The next request on the same connection is answered as if it were the first.
    Reply full = Get(socket, target);
    EXPECT_EQ(header.result_int(), full.status) << target;
    EXPECT_EQ(header[http::field::content_type], full.content_type) << target;
    if (target != "/logs") {
      EXPECT_EQ(header[http::field::content_length], std::to_string(full.body.size()));
    }
  }
}

// No route takes a body, and one sent in chunks closes the connection however its pieces arrive;
// the server goes on serving. Each row: what a client writes, one write a piece.
TEST_F(ApiTest, ChunkedBodiesCloseTheConnection) {
  info_.ApiInit();
  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));
  const std::vector<std::vector<std::string>> cases = {
      {"POST /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
      // A last chunk whose trailer comes a byte at a time once stopped the HTTP parser with an
      // assertion.
      {"GET /status HTTP/1.1\r\nHost:/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n", "X", "-", "Y"},
  };
  for (const auto& pieces : cases) {
    SCOPED_TRACE(pieces.front());
    asio::io_context ioc;
    asio::local::stream_protocol::socket socket(ioc);
    socket.connect(asio::local::stream_protocol::endpoint(sock));
    boost::system::error_code ec;
    for (const auto& piece : pieces) {
      asio::write(socket, asio::buffer(piece), ec);
      // The server has read it before the next piece goes: every piece is a read of its own.
      EXPECT_TRUE(test::Eventually([&] { return Unread(socket.native_handle()) == 0; }));
    }
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(GetUnix(sock, "/status").status, 200);
  }
}

TEST_F(ApiTest, LogAnswersAtOnceAreCapped) {
  info_.ApiInit();
  test::WriteText(paths::Resolve(paths::kLogMessages), std::string(2 << 20, 'x'));  // more than a socket holds
  const std::string sock = (root_ / "api.sock").string();
  ApiServer server(loop_, info_, {.max_log_streams = 1});
  ASSERT_TRUE(server.Start("unix://" + sock));
  asio::io_context ioc;
  // A client that asks for the log and reads nothing holds the only "/logs" answer.
  asio::local::stream_protocol::socket stalled(ioc);
  stalled.connect(asio::local::stream_protocol::endpoint(sock));
  http::write(stalled, http::request<http::empty_body>{http::verb::get, "/logs", 11});
  char byte;
  asio::read(stalled, asio::buffer(&byte, 1));  // its answer has begun

  asio::local::stream_protocol::socket second(ioc);
  second.connect(asio::local::stream_protocol::endpoint(sock));
  Reply refused = Get(second, "/logs");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "too many \"/logs\" requests at once, try again later\n");
  boost::system::error_code ec;
  second.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // a refused client holds no session
  EXPECT_EQ(GetUnix(sock, "/status").status, 200u);  // other routes go on

  stalled.close();  // the answer ends with its connection: the next one is served
  Reply logs;
  EXPECT_TRUE(test::Eventually([&] { return (logs = GetUnix(sock, "/logs")).status == 200u; }, std::chrono::seconds(1)))
      << logs.status;
}

TEST_F(ApiTest, ServesOverTcp) {
  info_.ApiInit();
  info_.UpdateConnectionInfo({{"state", "connected"}});
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));
  ASSERT_NE(server.Port(), 0);
  Reply status = GetTcp(server.Port(), "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_TRUE(status.body.starts_with(R"({"Connection":{"state":"connected"},)")) << status.body;
  EXPECT_EQ(GetTcp(server.Port(), "/").status, 404u);
}

TEST_F(ApiTest, StartsOverAStaleSocketFileAndRestarts) {
  const std::string sock = (root_ / "agent.sock").string();
  {  // a socket file left behind by an earlier run
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("unix://" + sock));
  EXPECT_FALSE(server.Start("unix://" + sock));  // already running
  EXPECT_EQ(GetUnix(sock, "/status").status, 200u);
  server.Stop();
  ASSERT_TRUE(server.Start("unix://" + sock));
  EXPECT_EQ(GetUnix(sock, "/nothing").status, 404u);
}

TEST_F(ApiTest, SocketFileRulesForTheApiPath) {
  const std::string sock = (root_ / "agent.sock").string();
  ApiServer server(loop_, info_);

  // A regular file given as the path is not the server's to remove.
  test::WriteText(sock, "operator data");
  auto refused = server.Start("unix://" + sock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "listen unix " + sock + ": the path exists and is not a socket");
  EXPECT_EQ(test::ReadText(sock), "operator data");
  EXPECT_EQ(server.Port(), 0);

  // Nor is a file that took the socket's place while the server ran.
  std::filesystem::remove(sock);
  ASSERT_TRUE(server.Start("unix://" + sock));
  std::filesystem::remove(sock);
  test::WriteText(sock, "replaced");
  server.Stop();
  EXPECT_EQ(test::ReadText(sock), "replaced");
}

TEST_F(ApiTest, StopAndTheDestructorRemoveTheSocket) {
  const std::string sock = (root_ / "agent.sock").string();
  {
    ApiServer server(loop_, info_);
    ASSERT_TRUE(server.Start("unix://" + sock));
    EXPECT_EQ(GetUnix(sock, "/status").status, 200u);
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(sock));
    server.Stop();  // nothing left to stop
    ASSERT_TRUE(server.Start("unix://" + sock));
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// At the cap a new client takes the place of the session idle for longest; the others go on.
TEST_F(ApiTest, ANewClientTakesThePlaceOfTheSessionIdleLongest) {
  ApiServer server(loop_, info_, {.max_sessions = 2});
  ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.Port());

  asio::io_context ioc;
  asio::ip::tcp::socket first(ioc), second(ioc), extra(ioc);
  first.connect(endpoint);
  EXPECT_EQ(Get(first, "/status").status, 200u);
  second.connect(endpoint);
  EXPECT_EQ(Get(second, "/status").status, 200u);

  extra.connect(endpoint);
  EXPECT_EQ(Get(extra, "/status").status, 200u);
  char byte;
  boost::system::error_code ec;
  first.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The sessions still open are served on the same connections.
  EXPECT_EQ(Get(second, "/logs").status, 200u);
  EXPECT_EQ(Get(extra, "/status").status, 200u);
}

// Clients that connect and send nothing, as many as the cap, keep nobody from "/status".
TEST_F(ApiTest, IdleConnectionsDoNotDenyStatus) {
  ApiServer server(loop_, info_);
  ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 16; ++i) {
    idle.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  }
  for (int poll = 0; poll < 5; ++poll) EXPECT_EQ(GetTcp(server.Port(), "/status").status, 200u) << poll;
}

// Lowers the soft descriptor limit for as long as it lives, and fills the table up to it.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    errno_ = errno;
  }
  ~FullDescriptorTable() { Free(); }

  int Errno() const { return errno_; }
  void Free() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  int errno_ = 0;
};

TEST_F(ApiTest, SurvivesAFullDescriptorTable) {
  ApiServer server(loop_, info_, {.accept_retry = std::chrono::milliseconds(20)});
  ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));
  asio::io_context ioc;
  asio::ip::tcp::socket client(ioc);
  client.open(asio::ip::tcp::v4());
  const timeval limit{.tv_sec = 10, .tv_usec = 0};  // a hung server fails the test, not the run
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  test::LogCapture log;
  std::string logged;
  {
    FullDescriptorTable full;
    ASSERT_EQ(full.Errno(), EMFILE);
    client.connect({asio::ip::make_address("127.0.0.1"), server.Port()});  // waits in the backlog
    asio::write(client, asio::buffer(std::string_view("GET /status HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Several retry periods pass with the table full, unanswered (reading the log needs a
    // descriptor too).
    const auto unanswered = [&] {
      pollfd answer{.fd = client.native_handle(), .events = POLLIN, .revents = 0};
      return ::poll(&answer, 1, 0) == 0;
    };
    EXPECT_TRUE(test::Consistently(unanswered, std::chrono::milliseconds(150)));
  }
  logged = log.Text();
  EXPECT_NE(logged.find("Local API: cannot accept a connection, retrying every 20 ms: accept: too many open files"),
            std::string::npos)
      << logged;
  size_t count = 0;
  for (size_t at = 0; (at = logged.find("cannot accept", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u) << "logged once per fault";

  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(client, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(GetTcp(server.Port(), "/logs").status, 200u);
}

TEST_F(ApiTest, DescriptorsAreCloseOnExecAndReleasedOnStop) {
  asio::steady_timer warm_up(loop_.Context());  // the loop's own descriptors are made on first use
  const std::set<int> before = test::OpenFds();
  {
    ApiServer server(loop_, info_);
    ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));
    asio::io_context ioc;
    asio::ip::tcp::socket client(ioc);
    client.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    EXPECT_EQ(Get(client, "/status").status, 200u);  // the server's end stays open (keep-alive)
    for (int fd : test::OpenFds()) {
      if (before.contains(fd) || fd == client.native_handle()) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // the directory listing's own descriptor, closed by now
      EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
    }
    server.Stop();
  }
  EXPECT_EQ(test::OpenFds(), before);
}

TEST_F(ApiTest, SlowClientIsCutOffWithoutBlockingOthers) {
  ApiServer server(loop_, info_, {.request_deadline = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server.Start("tcp://127.0.0.1:0"));

  asio::io_context ioc;
  asio::ip::tcp::socket slow(ioc);
  slow.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  asio::write(slow, asio::buffer(std::string_view("GET /status HTTP/1.1\r\n")));  // and never the rest

  EXPECT_EQ(GetTcp(server.Port(), "/logs").status, 200u);

  const auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  slow.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ApiTest, BadAddressesStartNothing) {
  struct Case {
    std::string addr;
    std::string error;  // whole text, or a prefix when it ends in '*'
  } cases[] = {
      {"http://127.0.0.1:8080", "Invalid protocol http://127.0.0.1:8080"},
      {"localhost:8080", "Invalid protocol localhost:8080"},
      {"unix:///tmp/%zz", R"(parse "unix:///tmp/%zz": invalid URL escape "%zz")"},
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"tcp://127.0.0.1:http2", R"(parse "tcp://127.0.0.1:http2": invalid port ":http2" after host)"},
      {"unix://" + std::string(4090, 'a'), "parse URL: 4097 bytes, more than 4096"},
      {"unix://" + root_.string() + "/missing/api.sock",
       "listen unix " + root_.string() + "/missing/api.sock: bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    ApiServer server(loop_, info_);
    auto started = server.Start(c.addr);
    ASSERT_FALSE(started) << c.addr;
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_EQ(server.Port(), 0);
  }
}

TEST(ListenAddress, Parts) {
  struct Case {
    std::string_view url;
    ListenAddress expected;
  } cases[] = {
      {"unix:///var/run/agent.sock", {"unix", "", "/var/run/agent.sock"}},
      {"UNIX:///run/a%20b.sock?x#y", {"unix", "", "/run/a b.sock"}},
      {"tcp://127.0.0.1:8080", {"tcp", "127.0.0.1:8080", ""}},
      {"tcp://[::1]:80/", {"tcp", "[::1]:80", "/"}},
      {"//localhost:9000", {"", "localhost:9000", ""}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text();
    EXPECT_EQ(parsed->scheme, c.expected.scheme) << c.url;
    EXPECT_EQ(parsed->host, c.expected.host) << c.url;
    EXPECT_EQ(parsed->path, c.expected.path) << c.url;
  }
}

}  // namespace
}  // namespace agent::api
