// The dial step's TLS stream, the port check and the HTTP response reader.
#include <gtest/gtest.h>

#include <deque>

#include "net/dial.hpp"
#include "net/http.hpp"
#include "chunks.hpp"
#include "test_support.hpp"
#include "ws_fixture.hpp"

namespace agent::net {
namespace {

using namespace std::chrono_literals;

// A loopback port that refuses connections: a server's, once it has gone.
uint16_t ClosedPort() {
  // The port number is read before `gone` is destroyed at the return, so the caller gets the
  // number of a listener that has already shut down.
  test::WsServer gone;
  return gone.Port();
}

// Owns the loop that dials and probes run on. Servers and streams are locals of a test body, so
// they are destroyed before TearDown stops the loop.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  void TearDown() override { loop_.Stop(); }

  // The host is passed apart from the server, so a test can reach a listener by name or by IP
  // literal. The timeout becomes an absolute deadline at the call.
  Result<std::unique_ptr<TlsStream>> Dial(const test::WsServer& server, const std::string& host,
                                          Clock::duration timeout = 5s) {
    return TlsStream::Dial(loop_, MakeTlsConfig(server.CaPem(), false),
                           {.host = host, .port = std::to_string(server.Port()), .deadline = Clock::now() + timeout});
  }

  platform::IoLoop loop_;
};

// The stream's reads as a chunk source, all under one deadline.
ChunkSource Reads(TlsStream& stream, Clock::time_point deadline) {
  // The stream is captured by reference and must outlive the source; the deadline is captured by
  // value, so many small reads cannot extend the total wait.
  return [&stream, deadline] { return stream.Read(1024, deadline); };
}

TEST_F(NetTest, ExchangeOverADialedStream) {
  test::WsServer server;
  auto stream = Dial(server, "localhost");
  ASSERT_TRUE(stream) << stream.error().text();
  const std::string request = fmt::format(
      "GET /manager HTTP/1.1\r\nHost: localhost:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      server.Port());
  ASSERT_TRUE((*stream)->Write(request, Clock::now() + 5s));
  auto response = ReadResponse(Reads(**stream, Clock::now() + 5s), {});
  ASSERT_TRUE(response) << response.error().text();
  // Two layers are checked: the Result holds an error or a value, and the value is an optional
  // that is empty when the input ended before a whole response.
  ASSERT_TRUE(*response);
  EXPECT_EQ((*response)->result_int(), 101);
  // The request's key and this accept value are the sample pair of RFC 6455, which is why the
  // answer can be a fixed string.
  EXPECT_EQ((*response)->at("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto session = server.Accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ServerName(), "localhost");

  // Nothing more comes: the read ends at its deadline, and the stream is closed after it.
  const auto began = Clock::now();
  auto read = (*stream)->Read(1024, Clock::now() + 200ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read: i/o timeout");
  EXPECT_LT(Clock::now() - began, 2s);
  // A fresh one-second deadline is given, so the failure comes from the closed stream and not from
  // time running out.
  auto write = (*stream)->Write("x", Clock::now() + 1s);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "use of closed network connection");
}

TEST_F(NetTest, TheDialChecksThePeerAndKeepsItsDeadline) {
  test::WsServer server(test::WsServer::Options{.names = {"localhost"}});
  // An IP literal is never sent as a server name, and the certificate does not name it.
  auto wrong = Dial(server, "127.0.0.1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("tls: ")) << wrong.error().text();

  test::WsServer silent(test::WsServer::Options{.stall_handshake = true});
  const auto began = Clock::now();
  auto stalled = Dial(silent, "127.0.0.1", 300ms);
  ASSERT_FALSE(stalled);
  // The prefix shows where the time ran out: the TCP connection was made, and the 300 ms ended in
  // the TLS step.
  EXPECT_EQ(stalled.error().text(), "tls: i/o timeout");
  EXPECT_LT(Clock::now() - began, 2s);

  const uint16_t closed_port = ClosedPort();
  auto refused = TlsStream::Dial(loop_, MakeTlsConfig("", true),
                                 {.host = "127.0.0.1", .port = std::to_string(closed_port),
                                  .deadline = Clock::now() + 5s, .keepalive = 1s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("dial tcp 127.0.0.1:{}: Connection refused", closed_port));
}

TEST_F(NetTest, ProbeTcp) {
  test::WsServer server;
  EXPECT_TRUE(ProbeTcp(loop_, "127.0.0.1", server.Port(), 1s));
  auto closed = ProbeTcp(loop_, "127.0.0.1", ClosedPort(), 1s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("dial tcp 127.0.0.1:")) << closed.error().text();
  EXPECT_FALSE(ProbeTcp(loop_, "not an address", 443, 1s));
}

TEST(ReadResponse, ChunksLimitsAndEarlyEnds) {
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The response is 43 bytes long. Size 2 splits the first CR LF pair between two parts, 17 ends a
  // part exactly after the status line and gives parts of 17, 17 and 9 bytes, and the full size
  // gives one part.
  for (size_t size : {size_t{1}, size_t{2}, size_t{17}, whole.size()}) {
    SCOPED_TRACE(size);
    std::deque<std::string> parts;
    for (size_t i = 0; i < whole.size(); i += size) parts.push_back(whole.substr(i, size));
    auto r = ReadResponse(test::Chunks(parts), {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body(), "hello");
  }
  struct Case {
    std::string input;
    const char* error;  // nullptr: read, with the body below; "": ended early, nothing read
    const char* body = "";
  };
  // The loop below sets limits of 64 header and 128 body bytes. The long X header reaches 120
  // bytes without ending, and the length of 200 is refused from the header alone, as no body byte
  // follows it.
  const Case cases[] = {
      {whole + "JUNK", nullptr, "hello"},                       // what follows the response is dropped
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", nullptr, "until the end"},  // no length: up to the close
      {"", ""},
      {"HTTP/1.1 200 OK\r\nContent-Le", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(100, 'x'), "response header longer than 64 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", "response body longer than 128 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "malformed HTTP response: bad Content-Length"},
      {"XYZ 200\r\n\r\n", "malformed HTTP response: bad version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ReadResponse(test::Chunks({c.input}), {.header = 64, .body = 128});
    if (c.error && *c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // An early end is a success with an empty optional, so a row with "" passes the check above
    // and must hold no response here.
    ASSERT_EQ(r->has_value(), c.error == nullptr);
    if (*r) {
      EXPECT_EQ((*r)->body(), c.body);
    }
  }
  // A failed read ends the response with its error.
  auto failed = ReadResponse([] { return Result<std::optional<std::string>>(Fail("read: i/o timeout")); }, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read: i/o timeout");
}

}  // namespace
}  // namespace agent::net
