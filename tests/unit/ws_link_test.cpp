// The WebSocket link against a real TLS WebSocket server in the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "net/ws_link.hpp"
#include "platform/thread.hpp"
#include "net/tls.hpp"
#include "test_support.hpp"
#include "ws_fixture.hpp"

namespace agent::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::WsServer;

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

std::chrono::milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Runs fn on a thread of its own; Wait returns its result.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> fn) {
    thread_ = platform::Thread::Start("bg", [this, fn = std::move(fn)] { promise_.set_value(fn()); }).value();
  }
  ~Background() { thread_.Join(); }
  // Whether the result is there.
  bool Ready() const { return future_.wait_for(0s) == std::future_status::ready; }
  // The result, or nullopt when it is not there within the timeout.
  std::optional<T> Wait(std::chrono::milliseconds timeout = 5s) {
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
  platform::Thread thread_;
};

class WsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  void TearDown() override { loop_.Stop(); }

  Result<Dialed> Dial(const WsServer& server, DialOptions options = {}, const std::string& host = "127.0.0.1",
                      bool insecure = false) {
    return WsLink::Dial(loop_, server.Url(host), MakeTlsConfig(server.CaPem(), insecure), std::move(options));
  }

  platform::IoLoop loop_;
};

WsLink& Ws(const Dialed& d) { return dynamic_cast<WsLink&>(*d.link); }

TEST_F(WsLinkTest, ExchangesMessagesAndControlFrames) {
  WsServer server;
  std::mutex m;
  std::vector<std::string> pings;
  DialOptions options;
  options.on_ping = [&](std::string_view p) {
    std::lock_guard lock(m);
    pings.emplace_back(p);
  };
  auto dialed = Dial(server, std::move(options));
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_THAT(dialed->response, HasSubstr("101"));
  auto session = server.Accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ServerName(), "");  // never an IP literal as SNI
  Link& link = *dialed->link;

  // Client to server: one frame per message, whatever its length: each length form of the frame
  // header, the longest message the transport frames itself, and longer ones Beast frames.
  ASSERT_TRUE(link.Write("hello", false, In(2s)));
  auto got = session->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello");
  EXPECT_FALSE(got->binary);
  EXPECT_TRUE(got->one_frame);
  for (const size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{16120}, size_t{16121}, size_t{70000}}) {
    std::string big(size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(link.Write(big, true, In(2s))) << size;
    got = session->Receive();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->data, big) << size;
    EXPECT_TRUE(got->binary) << size;
    EXPECT_TRUE(got->one_frame) << "a " << size << "-byte message was cut into frames";
  }

  // Server to client, text and binary, up to the read limit.
  ASSERT_TRUE(session->Send("from the server"));
  ASSERT_TRUE(session->Send(std::string(4096, 'b'), true));
  auto frame = link.Read();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, "from the server");
  EXPECT_FALSE(frame->binary);
  frame = link.Read();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, std::string(4096, 'b'));
  EXPECT_TRUE(frame->binary);

  // A ping from the server is answered with its payload and reported; the link's own ping
  // reaches the server. The server's ping is handled while a Read waits.
  ASSERT_TRUE(session->Ping("abc"));
  ASSERT_TRUE(session->Send("after ping"));
  frame = link.Read();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, "after ping");
  EXPECT_EQ(session->Control(), "pong:abc");
  {
    std::lock_guard lock(m);
    EXPECT_EQ(pings, std::vector<std::string>{"abc"});
  }
  ASSERT_TRUE(Ws(*dialed).Ping("xyz", In(2s)));
  EXPECT_EQ(session->Control(), "ping:xyz");

  // The close handshake, with the code.
  auto closed = link.WriteClose(1001, In(2s));
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(session->Ended(), 1001);
  EXPECT_FALSE(link.Write("late", false, In(1s)));
  EXPECT_FALSE(link.Read());
}

TEST_F(WsLinkTest, FixtureTellsFragmentedMessages) {
  // Without this, "one_frame" above could be true whatever the client does.
  WsServer server;
  Background<bool> client([&] {
    server.WriteFragmented(std::string(20000, 'f'), 4096);
    server.WriteFragmented("short", 4096);
    return true;
  });
  auto first = server.Accept();
  ASSERT_TRUE(first);
  auto got = first->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), 20000u);
  EXPECT_FALSE(got->one_frame);
  auto second = server.Accept();
  ASSERT_TRUE(second);
  got = second->Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->one_frame);
  EXPECT_EQ(client.Wait(), true);
}

TEST_F(WsLinkTest, ReadDeadline) {
  WsServer server;
  std::atomic<Link*> target{nullptr};
  constexpr auto kWindow = 300ms;
  // As the connection does: every ping from the service moves the read deadline on.
  auto on_ping = [&](std::string_view) {
    if (Link* l = target.load()) l->SetReadDeadline(In(kWindow));
  };
  auto dialed = Dial(server, DialOptions{.on_ping = on_ping});
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  Link& link = *dialed->link;

  // Nothing arrives: the Read fails at the deadline.
  link.SetReadDeadline(In(200ms));
  auto start = Clock::now();
  auto frame = link.Read();
  ASSERT_FALSE(frame);
  EXPECT_THAT(frame.error().text(), HasSubstr("i/o timeout"));
  EXPECT_GE(Since(start), 150ms);
  EXPECT_LT(Since(start), 2s);

  // A fresh link: pings every 100 ms keep a Read with a 300 ms window alive for 700 ms.
  auto dialed2 = Dial(server, DialOptions{.on_ping = on_ping});
  ASSERT_TRUE(dialed2) << dialed2.error().text();
  auto session2 = server.Accept();
  ASSERT_TRUE(session2);
  target = dialed2->link.get();
  dialed2->link->SetReadDeadline(In(kWindow));
  start = Clock::now();
  std::atomic<bool> read_back{false};
  Background<bool> service([&] {
    for (int i = 0; i < 7; ++i) {
      // The read stays blocked until the last ping.
      if (!test::Consistently([&] { return !read_back; }, 100ms)) return false;
      if (!session2->Ping("keepalive")) return false;
    }
    return session2->Send("still here");
  });
  frame = dialed2->link->Read();
  read_back = true;
  ASSERT_TRUE(frame) << frame.error().text() << " after " << Since(start).count() << " ms";
  EXPECT_EQ(frame->data, "still here");
  EXPECT_GE(Since(start), 600ms);
  EXPECT_EQ(service.Wait(), true);

  // The pings stop: the next Read fails one window after the last one.
  start = Clock::now();
  frame = dialed2->link->Read();
  ASSERT_FALSE(frame);
  EXPECT_THAT(frame.error().text(), HasSubstr("i/o timeout"));
  EXPECT_LT(Since(start), 2s);
  target = nullptr;
}

TEST_F(WsLinkTest, OversizedMessageFailsTheRead) {
  WsServer server;
  auto dialed = Dial(server);  // read limit 4096
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Send(std::string(5000, 'o')));
  auto frame = dialed->link->Read();
  ASSERT_FALSE(frame) << "read " << frame->data.size() << " bytes";
  EXPECT_EQ(frame.error().text(), "websocket: read limit exceeded");
}

// A peer that breaks the protocol is told so with a close frame, and the read reports the
// WebSocket error, not how the TLS session ended after it (the peer's own close frame comes after
// the link's close-notify alert).
TEST_F(WsLinkTest, PeerEndingTheConnectionFailsTheRead) {
  const auto raw = [](std::string frame) { return [frame](WsServer::Session& s) { s.SendRaw(frame); }; };
  struct Case {
    const char* name;
    std::function<void(WsServer::Session&)> end;
    const char* error;  // nullptr: any
  } cases[] = {
      {"close frame", [](WsServer::Session& s) { s.Close(4000); }, "websocket: close 4000 "},
      {"dropped TCP", [](WsServer::Session& s) { s.Drop(); }, nullptr},
      {"reserved opcode", raw(std::string("\x83\x00", 2)), "websocket: frame contained an illegal opcode"},
      {"masked frame from a server", raw(std::string("\x81\x81\x00\x00\x00\x00x", 7)), "websocket: frame was masked"},
      {"text that is not UTF-8", raw(std::string("\x81\x02\xC3\x28", 4)), "websocket: frame payload was not valid utf8"},
  };
  WsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = Dial(server);
    ASSERT_TRUE(dialed) << dialed.error().text();
    auto session = server.Accept();
    ASSERT_TRUE(session);
    Link& link = *dialed->link;
    Background<Result<Frame>> reader([&] { return link.Read(); });
    EXPECT_TRUE(test::Consistently([&] { return !reader.Ready(); }, 50ms));
    c.end(*session);
    auto frame = reader.Wait(3s);
    ASSERT_TRUE(frame) << "Read still blocked";
    ASSERT_FALSE(*frame);
    if (c.error) {
      EXPECT_EQ(frame->error().text(), c.error);
    }
  }
}

TEST_F(WsLinkTest, CloseWakesABlockedRead) {
  WsServer server;
  auto dialed = Dial(server);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  Link& link = *dialed->link;
  Background<Result<Frame>> reader([&] { return link.Read(); });
  EXPECT_TRUE(test::Consistently([&] { return !reader.Ready(); }, 100ms));
  auto start = Clock::now();
  link.Close();
  auto frame = reader.Wait(3s);
  ASSERT_TRUE(frame) << "Read still blocked after Close";
  EXPECT_FALSE(*frame);
  EXPECT_LT(Since(start), 1s);
  // Later calls fail at once, and the server sees the connection end.
  EXPECT_FALSE(link.Read());
  EXPECT_FALSE(link.Write("x", false, In(1s)));
  EXPECT_TRUE(session->Ended());
}

TEST_F(WsLinkTest, WriteDeadline) {
  WsServer server(WsServer::Options{.socket_buffer = 4096});
  auto dialed = Dial(server);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  session->StopReading();
  Link& link = *dialed->link;

  // The socket buffers fill up; a Write then waits for its deadline and fails there.
  const std::string chunk(256 * 1024, 'w');
  bool failed = false;
  for (int i = 0; i < 400 && !failed; ++i) {
    auto start = Clock::now();
    auto written = link.Write(chunk, true, In(300ms));
    if (!written) {
      failed = true;
      EXPECT_GE(Since(start), 200ms) << written.error().text();
      EXPECT_LT(Since(start), 1500ms) << written.error().text();
    } else {
      EXPECT_LT(Since(start), 1500ms);
    }
  }
  ASSERT_TRUE(failed) << "100 MiB written to a peer that reads nothing";
  // The link is closed after a Write that ran out of time.
  auto start = Clock::now();
  EXPECT_FALSE(link.Write("x", false, In(2s)));
  EXPECT_LT(Since(start), 1s);
}

// Queued writes go out whole and in the order of the calls, mixed with waiting writes; once a
// queued one has failed (here: its peer stopped reading, and its deadline passed) every later
// write fails with its text instead of hanging.
TEST_F(WsLinkTest, QueuedWritesKeepTheirOrderAndReportAFailureLater) {
  WsServer server(WsServer::Options{.socket_buffer = 4096});
  auto dialed = Dial(server);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  Link& link = *dialed->link;

  for (int i = 0; i < 200; ++i) {
    const std::string text = std::to_string(i) + std::string(static_cast<size_t>(i) * 50, '.');
    auto written = i % 7 == 3 ? link.Write(text, false, In(5s)) : link.WriteAhead(text, true, In(5s));
    ASSERT_TRUE(written) << i << ": " << written.error().text();
  }
  for (int i = 0; i < 200; ++i) {
    auto got = session->Receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, std::to_string(i) + std::string(static_cast<size_t>(i) * 50, '.'));
    EXPECT_EQ(got->binary, i % 7 != 3) << i;
  }

  session->StopReading();
  const std::string chunk(256 * 1024, 'w');
  std::optional<Error> failed;
  for (int i = 0; i < 400 && !failed; ++i) {
    auto written = link.WriteAhead(chunk, true, In(300ms));
    if (!written) failed = written.error();
  }
  ASSERT_TRUE(failed) << "100 MiB queued to a peer that reads nothing";
  EXPECT_EQ(failed->text(), "write: i/o timeout");
  auto again = link.WriteAhead("x", true, In(2s));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "write: i/o timeout");
  auto waiting = link.Write("x", true, In(2s));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "write: i/o timeout");
}

// Messages queued behind the one being written go out with it: eight queued while the loop is
// busy come in as few TLS records as 16 KiB each hold, whole and in order; a ping sent among them goes out as well, and a message with none
// behind it goes out at once.
TEST_F(WsLinkTest, QueuedMessagesShareTlsRecordsAndALoneOneGoesAtOnce) {
  WsServer server;
  auto dialed = Dial(server);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  WsLink& link = Ws(*dialed);

  for (const size_t size : {100, 5000}) {
    const auto text = [size](int i) { return std::string(size, static_cast<char>('a' + i)); };
    const size_t before = server.RecordsReceived();
    std::promise<void> hold;
    loop_.Post([held = hold.get_future().share()] { held.wait(); });
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(link.WriteAhead(text(i), true, In(5s)));
    hold.set_value();
    for (int i = 0; i < 8; ++i) {
      auto got = session->Receive();
      ASSERT_TRUE(got) << size << " " << i;
      EXPECT_EQ(got->data, text(i)) << size << " " << i;
    }
    const size_t records = server.RecordsReceived() - before;
    EXPECT_LE(records, (8 * (size + 8) + 16000) / 16000) << size;
  }

  std::promise<void> hold;
  loop_.Post([held = hold.get_future().share()] { held.wait(); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.WriteAhead(std::to_string(i), false, In(5s)));
  Background<bool> ping([&] { return link.Ping("p", In(5s)).has_value(); });
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(link.WriteAhead(std::to_string(i), false, In(5s)));
  hold.set_value();
  EXPECT_EQ(ping.Wait(), true);
  EXPECT_EQ(session->Control(), "ping:p");
  for (int i = 0; i < 6; ++i) {
    auto got = session->Receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, std::to_string(i));
  }

  ASSERT_TRUE(link.WriteAhead("lone", false, In(5s)));
  auto lone = session->Receive();
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->data, "lone");
}

// A link that gathers 64 KiB (a download's) fills whole TLS records with what is queued, and
// frames messages up to nearly that length itself, each still one frame.
TEST_F(WsLinkTest, ALinkGatheringMoreFillsWholeRecords) {
  WsServer server;
  auto dialed = Dial(server, DialOptions{.write_gather = 64 * 1024});
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  WsLink& link = Ws(*dialed);

  const auto text = [](int i) { return std::string(8200, static_cast<char>('a' + i)); };
  const size_t before = server.RecordsReceived();
  std::promise<void> hold;
  loop_.Post([held = hold.get_future().share()] { held.wait(); });
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(link.WriteAhead(text(i), true, In(5s)));
  hold.set_value();
  for (int i = 0; i < 24; ++i) {
    auto got = session->Receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, text(i)) << i;
    EXPECT_TRUE(got->one_frame) << i;
  }
  // Seven frames of 8208 bytes go out at a time, in three whole records and a part of one: 14
  // records. Gathering one record's worth, two frames never fit one: 24 records.
  EXPECT_LE(server.RecordsReceived() - before, 16u);

  for (const size_t size : {size_t{40000}, size_t{65536 - 270}, size_t{70000}}) {
    const std::string big(size, 'z');
    ASSERT_TRUE(link.Write(big, true, In(5s))) << size;
    auto got = session->Receive();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->data, big) << size;
    EXPECT_TRUE(got->one_frame) << size;
  }
}

TEST_F(WsLinkTest, HandshakeTimeoutAndCancel) {
  WsServer server(WsServer::Options{.stall_handshake = true});

  // A server that accepts TCP and never answers: the dial fails at its time-out.
  auto start = Clock::now();
  auto dialed = Dial(server, DialOptions{.handshake_timeout = 300ms});
  EXPECT_FALSE(dialed);
  EXPECT_GE(Since(start), 250ms);
  EXPECT_LT(Since(start), 2s);
  auto first = server.Accept();
  EXPECT_TRUE(first);

  // Cancel ends such a dial at once.
  std::promise<Result<Dialed>> outcome;
  auto future = outcome.get_future();
  auto attempt = WsLink::DialAsync(loop_, server.Url(), MakeTlsConfig(server.CaPem(), false),
                                   DialOptions{.handshake_timeout = 20s},
                                   [&](Result<Dialed> r) { outcome.set_value(std::move(r)); });
  auto second = server.Accept();  // the TCP connection is up, the TLS handshake hangs
  ASSERT_TRUE(second);
  start = Clock::now();
  attempt->Cancel();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready) << "Cancel did not end the dial";
  EXPECT_LT(Since(start), 500ms);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cancel"));
  attempt->Cancel();  // a second Cancel is harmless
}

// The connect hook hears of every attempt, one whose name lookup fails included.
TEST_F(WsLinkTest, TheConnectHookComesBeforeTheLookup) {
  std::vector<std::string> told;
  DialOptions options{.handshake_timeout = 5s};
  options.on_connect = [&](const std::string& host_port) { told.push_back(host_port); };
  auto dialed = WsLink::Dial(loop_, "wss://no-such-host.invalid:8443/manager",
                             MakeTlsConfig("", true), std::move(options));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(told, std::vector<std::string>{"no-such-host.invalid:8443"});
}

TEST(WsLinkLookup, ALookupThatOutlivesItsLoopTouchesNothingOfIt) {
  const auto before = test::AgentThreads();
  for (int round = 0; round < 10; ++round) {
    platform::IoLoop loop;
    ASSERT_TRUE(loop.Start());
    // The deadline ends the dial before the lookup answers, and the loop goes at once.
    auto dialed = WsLink::Dial(loop, "wss://no-such-host.invalid:8443/manager", MakeTlsConfig("", true),
                               {.handshake_timeout = 1ms});
    ASSERT_FALSE(dialed);
    loop.Stop();
  }
  // The lookups end after their loops; the sanitizers see whatever they touch.
  EXPECT_TRUE(test::Eventually([&] { return test::AgentThreads() == before; }, 10s))
      << test::Threads("dns") << " lookups left";
}

TEST_F(WsLinkTest, CancelAfterTheDialLeavesTheLink) {
  WsServer server;
  std::promise<Result<Dialed>> outcome;
  auto attempt = WsLink::DialAsync(loop_, server.Url(), MakeTlsConfig(server.CaPem(), false), {},
                                   [&](Result<Dialed> r) { outcome.set_value(std::move(r)); });
  auto dialed = outcome.get_future().get();
  ASSERT_TRUE(dialed) << dialed.error().text();
  attempt->Cancel();
  auto session = server.Accept();
  ASSERT_TRUE(session);
  ASSERT_TRUE(dialed->link->Write("ok", false, In(2s)));
  auto got = session->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "ok");
}

TEST_F(WsLinkTest, CertificateChecks) {
  WsServer good;                                                // 127.0.0.1 and localhost
  WsServer other(WsServer::Options{.names = {"other.example"}});  // valid, for another name
  WsServer rogue;                                               // its CA is not given to the link
  struct Case {
    const char* name;
    WsServer& server;
    std::string host;
    std::string ca;
    bool insecure;
    bool ok;
  } cases[] = {
      {"host name in the certificate", good, "localhost", good.CaPem(), false, true},
      {"certificate for another name", other, "127.0.0.1", other.CaPem(), false, false},
      {"another name, insecure", other, "127.0.0.1", other.CaPem(), true, true},
      {"untrusted issuer", rogue, "127.0.0.1", good.CaPem(), false, false},
      {"untrusted issuer, insecure", rogue, "127.0.0.1", good.CaPem(), true, true},
      {"no roots at all", good, "127.0.0.1", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = WsLink::Dial(loop_, c.server.Url(c.host), MakeTlsConfig(c.ca, c.insecure),
                               DialOptions{.handshake_timeout = 5s});
    EXPECT_EQ(dialed.has_value(), c.ok) << (dialed ? "connected" : dialed.error().text());
    if (dialed) {
      auto session = c.server.Accept();
      ASSERT_TRUE(session);
      if (c.host != "127.0.0.1") {
        EXPECT_EQ(session->ServerName(), c.host);  // SNI for names
      }
      dialed->link->Close();
    }
  }
}

}  // namespace
}  // namespace agent::net
