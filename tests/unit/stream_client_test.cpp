// The stream client against a real TLS WebSocket server in the test process, over TCP and over a
// unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "net/stream_client.hpp"
#include "test_support.hpp"
#include "ws_fixture.hpp"

namespace agent::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::Eventually;
using test::WsServer;

// For a unix address the split falls after "sock": "/run/svc.sock/streams?clientId=1" gives the
// socket path "/run/svc.sock" as host, an empty port and the target "/streams?clientId=1". With
// nothing after the socket name the target is "/". An ordinary wss address without a port gets
// 443.
TEST(StreamAddressTest, ParsesUnixAndOrdinaryAddresses) {
  struct Case {
    std::string address;
    bool unix_socket;
    std::string host, port, target;
  };
  const std::vector<Case> good = {
      {"wss://unix:///run/svc.sock/streams?clientId=1", true, "/run/svc.sock", "", "/streams?clientId=1"},
      {"wss://UNIX:///run/svc.sock", true, "/run/svc.sock", "", "/"},
      {"wss://mgmt.example.com:8443/streams?a=b", false, "mgmt.example.com", "8443", "/streams?a=b"},
      {"wss://mgmt.example.com/streams", false, "mgmt.example.com", "443", "/streams"},
  };
  for (const auto& c : good) {
    auto parsed = ParseStreamAddress(c.address);
    ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().text();
    EXPECT_EQ(parsed->scheme, "wss") << c.address;
    EXPECT_EQ(parsed->unix_socket, c.unix_socket) << c.address;
    EXPECT_EQ(parsed->host, c.host) << c.address;
    EXPECT_EQ(parsed->port, c.port) << c.address;
    EXPECT_EQ(parsed->target, c.target) << c.address;
  }
  const std::vector<std::string> bad = {
      "wss://unixbox.example.com/streams",      // "unix" in a host name
      "wss://unix:///run/sock/svc.sock/streams",  // "sock" twice
      "wss://unix:///run/svc/streams",          // no "sock"
      "wss://unix://a://b.sock",                // four parts
      "unix:///run/svc.sock",                   // two parts
  };
  // These refusals share one text that repeats the whole address. The word "unix" decides how an
  // address is read, so even an ordinary host name that starts with it is refused.
  for (const auto& address : bad) {
    auto parsed = ParseStreamAddress(address);
    ASSERT_FALSE(parsed) << address;
    EXPECT_EQ(parsed.error().text(), "Error parsing address (" + address + ")");
  }
  // An opening bracket that is never closed fails in the URL parse, so the error quotes the
  // address in the parser's wording and not in the fixed text above.
  auto url_error = ParseStreamAddress("wss://[::1/streams");
  ASSERT_FALSE(url_error);
  EXPECT_THAT(url_error.error().text(), HasSubstr("parse \"wss://[::1/streams\""));
}

TEST(StreamTextsTest, StatesEventsErrorsAndProxy) {
  EXPECT_EQ(StateText(ConnectionState::kPending), "Pending");
  EXPECT_EQ(StateText(ConnectionState::kClosed), "Closed");
  // Numbers outside the enumerators must still give a text, because these functions feed logs and
  // descriptions: 7 here and 0 for the frame events below both fall back to "Unknown".
  EXPECT_EQ(StateText(static_cast<ConnectionState>(7)), "Unknown");
  EXPECT_EQ(FrameEventText(FrameEvent::kConnectionStarted), "connectionStarted");
  EXPECT_EQ(FrameEventText(FrameEvent::kMessageSent), "messageSent");
  EXPECT_EQ(FrameEventText(static_cast<FrameEvent>(0)), "Unknown");

  // A second error is appended after ", " and does not replace the first, so the earliest cause
  // stays readable. Setting an empty text is the exception: it clears the record.
  ErrorText errors;
  errors.Set("a");
  errors.Set("b");
  EXPECT_EQ(errors.Get(), "a, b");
  errors.Set("");
  EXPECT_EQ(errors.Get(), "");

  // The machine running the tests may have a proxy configured, and any of the four variables could
  // then supply the answer. They are cleared first so that only the values set below count.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(name);
  EXPECT_EQ(ProxyText(), "");
  ::setenv("http_proxy", "http://lower:3128", 1);
  EXPECT_EQ(ProxyText(), "http://lower:3128");
  ::setenv("https_proxy", "http://secure:3128", 1);
  // Both variables are set at this point, and the one for https wins. They are removed again
  // afterwards because the environment belongs to the whole test process.
  EXPECT_EQ(ProxyText(), "http://secure:3128");
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
}

// What a client reported through its callbacks.
struct Seen {
  // The callbacks write on the loop's thread while the test polls from its own, so every write
  // takes this lock and the polling helpers copy or count under it.
  std::mutex m;
  std::vector<ConnectionState> states;
  std::vector<std::string> messages;
  // Two answers in one: the optional is empty until the end callback has run, and the Result
  // inside says whether the connection ended without an error. `*seen.end` in a check therefore
  // tests the Result, and Ended() must have been true before it.
  std::optional<Result<void>> end;
  // Each state callback is and-ed in, so a single call made off the loop's thread turns this false
  // for good. The message and end callbacks do not take part.
  bool on_loop = true;

  // The callbacks keep a pointer to this object and a reference to the loop, so both must stay
  // alive until the client has made its last call.
  StreamClient::StateCallback OnState(platform::IoLoop& loop) {
    return [this, &loop](ConnectionState s) {
      std::lock_guard lock(m);
      on_loop = on_loop && loop.OnLoop();
      states.push_back(s);
    };
  }
  StreamClient::MessageCallback OnMessage() {
    return [this](std::string data) {
      std::lock_guard lock(m);
      messages.push_back(std::move(data));
    };
  }
  StreamClient::EndCallback OnEnd() {
    return [this](Result<void> r) {
      std::lock_guard lock(m);
      end = std::move(r);
    };
  }
  // Returns a copy, so a matcher can walk through the states while the loop goes on adding to the
  // original.
  std::vector<ConnectionState> States() {
    std::lock_guard lock(m);
    return states;
  }
  size_t Messages() {
    std::lock_guard lock(m);
    return messages.size();
  }
  bool Ended() {
    std::lock_guard lock(m);
    return end.has_value();
  }
};

class StreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  // Runs after the test body has returned, so clients held in its local variables are destroyed
  // while the loop is still running.
  void TearDown() override { loop_.Stop(); }

  // Limits of two seconds make a stuck connection fail its test soon. Fields not named here, such
  // as the ping period, keep the defaults of StreamTimings, and a test that depends on one sets it
  // on the returned copy.
  static StreamTimings Short() {
    StreamTimings t;
    t.dial_timeout = 2s;
    t.handshake_timeout = 2s;
    t.write_timeout = 2s;
    t.pending_write_wait = 2s;
    return t;
  }

  std::unique_ptr<StreamClient> Make(const std::string& address, const std::string& ca, bool ping_pong = false,
                                     StreamTimings timings = Short(), bool text = false) {
    auto client = StreamClient::Make(loop_, address, ca, false,
                                     {.text_frames = text, .ping_pong = ping_pong, .timings = timings});
    // The ASSERT macros return void and cannot be used in a helper that returns a value, hence
    // EXPECT here and in Connect. The tests check the session they get back with ASSERT_TRUE
    // before using it.
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
  }

  std::string Address(const WsServer& server) { return "wss://127.0.0.1:" + std::to_string(server.Port()) + "/streams"; }

  // Connects and takes the server's side of the connection.
  std::shared_ptr<WsServer::Session> Connect(StreamClient& client, WsServer& server, Seen& seen) {
    client.Connect(seen.OnState(loop_), seen.OnMessage(), seen.OnEnd());
    EXPECT_TRUE(Eventually([&] { return client.IsConnected(); })) << client.String();
    auto session = server.Accept();
    EXPECT_NE(session, nullptr);
    return session;
  }

  // A client of the server, connected: the client and the server's side of the connection.
  std::pair<std::unique_ptr<StreamClient>, std::shared_ptr<WsServer::Session>> Open(
      WsServer& server, Seen& seen, bool ping_pong = false, StreamTimings timings = Short(), bool text = false) {
    auto client = Make(Address(server), server.CaPem(), ping_pong, timings, text);
    auto session = Connect(*client, server, seen);
    return {std::move(client), std::move(session)};
  }

  platform::IoLoop loop_;
};

TEST_F(StreamClientTest, NeedsRootsUnlessInsecure) {
  // The missing roots are refused when the client is made, before any dialling, so the address
  // needs no server. The second client differs only in the last argument, which lifts the
  // requirement.
  auto client = StreamClient::NewClientWithoutPingPong(loop_, "wss://127.0.0.1:1/streams", "", false);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "no certificate info specified");
  EXPECT_TRUE(StreamClient::NewClientWithoutPingPong(loop_, "wss://127.0.0.1:1/streams", "", true));
}

TEST_F(StreamClientTest, NothingHappensBeforeConnectOrAfterClose) {
  WsServer server;
  auto client = Make(Address(server), server.CaPem());
  EXPECT_EQ(client->State(), ConnectionState::kClosed);
  EXPECT_EQ(client->Send("early").error().text(), "Not connected");
  // Closing a client that was never connected must not use it up: the same client connects
  // successfully a few lines further on.
  client->Close();
  EXPECT_EQ(client->Pending(), 0u);

  Seen seen;
  auto session = Connect(*client, server, seen);
  ASSERT_TRUE(session);
  EXPECT_THAT(client->String(), HasSubstr("state:Connected, err:}"));
  EXPECT_FALSE(client->RemoteAddress().empty());
  client->Close();
  ASSERT_TRUE(Eventually([&] { return seen.Ended(); }));
  EXPECT_EQ(session->CloseFrame(), "");  // the client's own close carries no code
  EXPECT_EQ(client->Send("late").error().text(), "Not connected");
  client->Close();  // closed already: no third callback
  client->Disconnect();
  // The end and the last state are awaited separately, so the test does not depend on which
  // callback comes first. A repeated report from the second Close or from Disconnect would show up
  // as an extra entry in the list.
  ASSERT_TRUE(Eventually([&] { return seen.States().size() == 3; }));
  EXPECT_THAT(seen.States(),
              ElementsAre(ConnectionState::kConnected, ConnectionState::kClosing, ConnectionState::kClosed));
  EXPECT_TRUE(seen.on_loop);
  EXPECT_TRUE(*seen.end);
  EXPECT_FALSE(session->Receive(100ms));  // "late" never went out
}

TEST_F(StreamClientTest, CloseWhilePendingOrFailedChangesNothing) {
  // The stalled handshake keeps the client in kPending long enough to call Close on it. Only the
  // dial limit, cut to 300 ms, then ends the attempt, although the handshake limit is still 2 s.
  WsServer stalled({.stall_handshake = true});
  auto client = Make(Address(stalled), stalled.CaPem(), false, [] {
    auto t = Short();
    t.dial_timeout = 300ms;
    return t;
  }());
  Seen seen;
  client->Connect(seen.OnState(loop_), seen.OnMessage(), seen.OnEnd());
  EXPECT_EQ(client->State(), ConnectionState::kPending);
  client->Close();
  ASSERT_TRUE(Eventually([&] { return seen.Ended(); }));
  EXPECT_EQ(client->State(), ConnectionState::kFailed);
  // Close left the attempt to run into its timeout, so there is no kClosing or kClosed. The list
  // also shows that kPending is visible through State() but is not reported to the callback.
  EXPECT_THAT(seen.States(), ElementsAre(ConnectionState::kFailed));
  EXPECT_THAT(client->ErrorString(), HasSubstr("Connect error: tls: i/o timeout"));
  EXPECT_FALSE(*seen.end);
  client->Close();
  EXPECT_EQ(client->State(), ConnectionState::kFailed);
}

TEST_F(StreamClientTest, ConnectErrorIsReportedAndRecorded) {
  // The certificate text is never put to use, since the dial to port 1 fails before TLS begins.
  // The test relies on nothing listening there.
  auto client = Make("wss://127.0.0.1:1/streams", "unused", false);
  Seen seen;
  client->Connect(seen.OnState(loop_), seen.OnMessage(), seen.OnEnd());
  ASSERT_TRUE(Eventually([&] { return seen.Ended(); }));
  EXPECT_EQ(client->ErrorString(), "Connect error: " + seen.end->error().text());
  EXPECT_THAT(seen.end->error().text(), HasSubstr("dial tcp 127.0.0.1:1"));
  // One connection per client.
  Seen again;
  // A client is good for one Connect even when that one failed. The refusal goes to the end
  // callback passed with the second call, so the first Seen is not involved.
  client->Connect(again.OnState(loop_), again.OnMessage(), again.OnEnd());
  ASSERT_TRUE(Eventually([&] { return again.Ended(); }));
  EXPECT_EQ(again.end->error().text(), "already connected");
}

TEST_F(StreamClientTest, MessagesBothWaysOneFrameEach) {
  WsServer server;
  // The first pass sends binary frames and the second text frames. 5000 bytes must arrive as a
  // single unfragmented frame in both.
  for (bool text : {false, true}) {
    Seen seen;
    auto [client, session] = Open(server, seen, false, Short(), text);
    ASSERT_TRUE(session);
    ASSERT_TRUE(client->Send(std::string(5000, 'x')));
    auto got = session->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), 5000u);
    EXPECT_EQ(got->binary, !text);
    EXPECT_TRUE(got->one_frame);
    ASSERT_TRUE(session->Send("to the device", true));
    ASSERT_TRUE(Eventually([&] { return seen.Messages() == 1; }));
    EXPECT_EQ(seen.messages[0], "to the device");
    auto times = client->LastMessageInfo();
    EXPECT_TRUE(times.count(FrameEvent::kConnectionStarted));
    EXPECT_TRUE(times.count(FrameEvent::kMessageSent));
  }
}

// Each side sends 2000 messages of 256 bytes as fast as it can; the client's sender keeps the
// queue full and waits for room, as a terminal reader on the loop does. The queued messages go
// out many to a TLS record (about 60 fit in 16 KiB).
TEST_F(StreamClientTest, FloodBothWays) {
  WsServer server;
  Seen seen;
  auto [client, session] = Open(server, seen);
  ASSERT_TRUE(session);
  constexpr int kCount = 2000;
  // The letter follows the index, so message 0 is all 'a', 1 all 'b' and 26 all 'a' again. A lost
  // or swapped neighbour therefore shows up as a mismatch at its index.
  auto chunk = [](int i) { return std::string(256, static_cast<char>('a' + i % 26)); };

  std::atomic<int> sent{0};
  std::atomic<bool> saw_full{false};
  // Runs on the loop, which also has to empty the queue, so it must return when the queue is full
  // and not wait. It leaves itself with WhenSendRoom to be called again. `sent` grows only after
  // an accepted Send: if message 500 is refused, the next call starts with message 500.
  std::function<void()> pump = [&] {
    while (sent < kCount) {
      auto r = client->Send(chunk(sent));
      if (!r) {
        ASSERT_EQ(r.error().text(), "Send queue full");
        saw_full = true;
        return client->WhenSendRoom(pump);
      }
      ++sent;
    }
  };
  loop_.Post(pump);
  // The server sends from a thread of its own because this one has to receive at the same time.
  // Run one after the other, the two directions would never load the connection together.
  std::thread server_sender([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(session->Send(chunk(i), true));
  });
  for (int i = 0; i < kCount; ++i) {
    auto got = session->Receive();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->data, chunk(i));
  }
  server_sender.join();
  ASSERT_TRUE(Eventually([&] { return seen.Messages() == kCount; }));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen.messages[i], chunk(i)) << i;
  // Without at least one refusal the flood would not have reached the queue's limit, and the path
  // through WhenSendRoom would have gone untested.
  EXPECT_TRUE(saw_full);
  EXPECT_EQ(client->Pending(), 0u);
  // 2000 messages at about 60 to a record need some 34 records, and the bound is 2000 / 8 = 250.
  // One record per message would give at least 2000, so the check fails if the batching is lost.
  EXPECT_LT(server.RecordsReceived(), kCount / 8);
}

TEST_F(StreamClientTest, CloseLetsQueuedWritesDrainFirst) {
  WsServer server;
  Seen seen;
  auto [client, session] = Open(server, seen);
  ASSERT_TRUE(session);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(client->Send(std::to_string(i)));
  // Called straight after the hundred sends, with no wait for the queue. The close frame must come
  // behind all of them, and the numbers 0 to 99 show that none was dropped or reordered.
  client->Close();
  for (int i = 0; i < 100; ++i) {
    auto got = session->Receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, std::to_string(i));
  }
  EXPECT_EQ(session->CloseFrame(), "");
  ASSERT_TRUE(Eventually([&] { return seen.Ended(); }));
  EXPECT_EQ(client->State(), ConnectionState::kClosed);
}

TEST_F(StreamClientTest, PeerCloseIsAnsweredWithItsCodeAlone) {
  WsServer server;
  struct Case {
    uint16_t code;
    std::string echo;
  };
  // Code 0 stands for a close frame that carries no code, and its answer must carry none either.
  for (const auto& c : {Case{1000, "1000"}, Case{0, ""}, Case{4001, "4001"}}) {
    Seen seen;
    auto [client, session] = Open(server, seen);
    ASSERT_TRUE(session);
    session->Close(c.code);
    EXPECT_EQ(session->CloseFrame(), c.echo) << c.code;
    ASSERT_TRUE(Eventually([&] { return seen.Ended() && seen.States().size() == 3; })) << c.code;
    EXPECT_THAT(seen.States(),
                ElementsAre(ConnectionState::kConnected, ConnectionState::kClosing, ConnectionState::kClosed));
    // A code makes the Result an error, even 1000, which is the normal closure: the text is then
    // "Read error: websocket: close 1000". The states still finish in kClosed, not kFailed, so a
    // caller cannot tell the two cases apart by state.
    if (c.code == 0) {
      EXPECT_TRUE(*seen.end);
      EXPECT_EQ(client->ErrorString(), "");
    } else {
      // The read that brought the close frame ends with it, as the error text records.
      EXPECT_FALSE(*seen.end);
      EXPECT_EQ(client->ErrorString(), fmt::format("Read error: websocket: close {}", c.code));
    }
  }
}

TEST_F(StreamClientTest, PingsGetNoAnswerWithTheExchangeOff) {
  WsServer server;
  Seen seen;
  auto [client, session] = Open(server, seen, /*ping_pong=*/false);
  ASSERT_TRUE(session);
  const auto before = client->LastMessageInfo();
  ASSERT_TRUE(session->Ping("are you there"));
  ASSERT_TRUE(session->Send("after the ping", true));
  ASSERT_TRUE(Eventually([&] { return seen.Messages() == 1; }));
  // A pong would have gone out before this message.
  ASSERT_TRUE(client->Send("reply"));
  ASSERT_TRUE(session->Receive());
  // Frames keep their order and the reply has already been received, so a pong would be here by
  // now and no waiting time is needed.
  EXPECT_EQ(session->Control(0ms), std::nullopt);
  auto after = client->LastMessageInfo();
  // With the exchange off, the ping is not even noted as received, so these times cannot be used
  // to see that the peer is pinging.
  EXPECT_FALSE(after.count(FrameEvent::kPingReceived));
  EXPECT_FALSE(after.count(FrameEvent::kPongSent));
  EXPECT_EQ(after.count(FrameEvent::kConnectionStarted), before.count(FrameEvent::kConnectionStarted));
}

TEST_F(StreamClientTest, ExchangeOnAnswersPingsAndPingsASilentPeer) {
  WsServer server;
  auto timings = Short();
  timings.ping_period = 300ms;
  Seen seen;
  auto [client, session] = Open(server, seen, /*ping_pong=*/true, timings);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Ping("hi"));
  // The pong has to carry the payload of the ping it answers.
  EXPECT_EQ(session->Control(), "pong:hi");
  // The server may see the pong before the client has noted it as sent, so the time is polled for.
  ASSERT_TRUE(Eventually([&] { return client->LastMessageInfo().count(FrameEvent::kPongSent) == 1; }));
  EXPECT_TRUE(client->LastMessageInfo().count(FrameEvent::kPingReceived));
  // Silence from the peer: a ping goes out.
  EXPECT_EQ(session->Control(), "ping:");
  EXPECT_TRUE(Eventually([&] { return client->LastMessageInfo().count(FrameEvent::kPingSent) == 1; }));
}

TEST_F(StreamClientTest, KeepaliveSendsEmptyPongsOnlyAfterAQuietPeriod) {
  WsServer server;
  Seen seen;
  auto [client, session] = Open(server, seen);
  ASSERT_TRUE(session);
  constexpr auto kPeriod = 600ms;
  client->StartKeepalive(kPeriod);
  // Steady data in either direction holds the pong back.
  const auto busy_until = std::chrono::steady_clock::now() + 3 * kPeriod;
  // Each turn moves one message and then listens 100 ms for a control frame, so the gaps stay far
  // below the 600 ms period for the 1800 ms of the loop. Even turns send from the client and odd
  // turns from the server, since traffic in one direction alone must be enough. The count i / 2 +
  // 1 gives 1 for turn 1 and 2 for turn 3.
  for (int i = 0; std::chrono::steady_clock::now() < busy_until; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(client->Send("tick"));
      ASSERT_TRUE(session->Receive());
    } else {
      ASSERT_TRUE(session->Send("tock", true));
      ASSERT_TRUE(Eventually([&] { return seen.Messages() == static_cast<size_t>(i / 2 + 1); }));
    }
    EXPECT_EQ(session->Control(kPeriod / 6), std::nullopt) << i;
  }
  // Then one empty pong per quiet period (the period runs from the last message, which came a
  // little before this test saw it).
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Control(5s), "pong:");
  // Half a period is the lower bound, 300 ms, which leaves room for the time between the last
  // message and the start of this measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, kPeriod / 2);
  EXPECT_EQ(session->Control(5s), "pong:");
  client->StopKeepalive();
  EXPECT_EQ(session->Control(2 * kPeriod), std::nullopt);
}

TEST_F(StreamClientTest, SilentPeerIsNeverTimedOut) {
  WsServer server;
  // Every limit that might cut a quiet connection is set to 100 ms, and the wait below lasts
  // fifteen times as long. With the exchange off and no write outstanding, none of them may end
  // the connection.
  auto timings = Short();
  timings.ping_period = 100ms;
  timings.write_timeout = 100ms;
  timings.keepalive_pong_timeout = 100ms;
  Seen seen;
  auto [client, session] = Open(server, seen, false, timings);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Ended(1500ms), std::nullopt);
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(client->Send("still here"));
  EXPECT_TRUE(session->Receive());
}

TEST_F(StreamClientTest, PeerThatStopsReadingIsCutAtTheWriteDeadline) {
  // A small socket buffer and blocks of 16 KiB make the connection back up after little data. The
  // count of 10000 in the loop below is only a stop for the case that it never does.
  WsServer server({.socket_buffer = 4096});
  auto timings = Short();
  timings.write_timeout = 500ms;
  Seen seen;
  auto [client, session] = Open(server, seen, false, timings);
  ASSERT_TRUE(session);
  session->StopReading();
  const std::string block(16 * 1024, 'z');
  // The socket buffers take some; then the queue fills.
  Result<void> sent;
  for (int i = 0; i < 10000 && sent; ++i) sent = client->Send(block);
  ASSERT_FALSE(sent);
  // A full queue refuses the message but leaves the connection up. It is the write stuck for 500
  // ms that ends it, in kFailed and with the write error as its text.
  EXPECT_EQ(sent.error().text(), "Send queue full");
  ASSERT_TRUE(Eventually([&] { return seen.Ended(); }, 10s));
  EXPECT_EQ(client->State(), ConnectionState::kFailed);
  EXPECT_EQ(client->ErrorString(), "Write error: write: i/o timeout");
  EXPECT_EQ(client->Send("more").error().text(), "Not connected");
}

TEST_F(StreamClientTest, PausedReceiverReadsNothingUntilResumed) {
  WsServer server;
  Seen seen;
  auto [client, session] = Open(server, seen);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Send("first", true));
  ASSERT_TRUE(Eventually([&] { return seen.Messages() == 1; }));
  // Pausing must hold messages back, not lose them. One may still slip through, so the count can
  // reach 2 while paused, and only 3 would mean that reading went on.
  client->PauseReceive();
  ASSERT_TRUE(session->Send("held 1", true));
  ASSERT_TRUE(session->Send("held 2", true));
  // The read already in flight may deliver one message; nothing after it.
  EXPECT_FALSE(Eventually([&] { return seen.Messages() == 3; }, 300ms));
  client->ResumeReceive();
  ASSERT_TRUE(Eventually([&] { return seen.Messages() == 3; }));
  EXPECT_EQ(seen.messages[2], "held 2");
}

TEST_F(StreamClientTest, ConnectsOverAUnixSocket) {
  test::TempDir dir("sc");
  const std::string path = (dir / "svc.sock").string();
  WsServer server({.unix_path = path});
  auto client = Make("wss://unix://" + path + "/streams?streamId=7", server.CaPem());
  Seen seen;
  auto session = Connect(*client, server, seen);
  ASSERT_TRUE(session);
  EXPECT_EQ(client->RemoteAddress(), path);
  ASSERT_TRUE(client->Send("over unix"));
  auto got = session->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "over unix");
  client->Close();
  EXPECT_EQ(session->CloseFrame(), "");

  // A socket nobody listens on.
  auto missing = Make("wss://unix://" + (dir / "none.sock").string() + "/streams", server.CaPem());
  Seen failed;
  missing->Connect(failed.OnState(loop_), failed.OnMessage(), failed.OnEnd());
  ASSERT_TRUE(Eventually([&] { return failed.Ended(); }));
  EXPECT_THAT(missing->ErrorString(), HasSubstr("Connect error: dial unix"));
}

TEST_F(StreamClientTest, DestroyedClientCallsNothingMore) {
  WsServer stalled({.stall_handshake = true});
  Seen seen;
  {
    auto client = Make(Address(stalled), stalled.CaPem());
    client->Connect(seen.OnState(loop_), seen.OnMessage(), seen.OnEnd());
    // Waits until the server has taken the connection, so the client is destroyed in the middle of
    // its handshake and not before it has dialled.
    ASSERT_TRUE(stalled.Accept());
  }
  WsServer server;
  Seen live;
  {
    auto client = Make(Address(server), server.CaPem());
    auto session = Connect(*client, server, live);
    ASSERT_TRUE(session);
    // Destroyed on the loop, while connected.
    std::unique_ptr<StreamClient> owner = std::move(client);
    loop_.Call([&] {
      owner->Connect(nullptr, nullptr);  // a second connect changes nothing
    });
    EXPECT_TRUE(owner->IsConnected());
    // The destructor runs on the loop's own thread here, so it must not wait for work queued on
    // that loop: such work could not start until the destructor had returned.
    loop_.Call([&] { owner.reset(); });
    EXPECT_EQ(session->Ended(), 0);  // dropped without a close frame
  }
  // Concerns the first client, destroyed while pending: neither a state nor an end may reach its
  // callbacks, whose Seen could already be gone in real use.
  EXPECT_FALSE(Eventually([&] { return seen.Ended() || !seen.States().empty(); }, 200ms));
}

TEST_F(StreamClientTest, ConnectCloseCyclesLeaveNoDescriptorsOrThreads) {
  WsServer server;
  auto cycle = [&] {
    Seen seen;
    auto [client, session] = Open(server, seen);
    ASSERT_TRUE(session);
    client->Close();
    ASSERT_TRUE(Eventually([&] { return seen.Ended(); }));
    ASSERT_TRUE(session->Ended());
  };
  cycle();  // the first one opens what stays open (the loop's own descriptors)
  // The baseline is taken after a complete cycle. From here one leaked descriptor per cycle would
  // add 100, and even a single one breaks the equality below.
  const auto fds = test::OpenFds().size();
  for (int i = 0; i < 100; ++i) {
    cycle();
    // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to look for it, or
    // it would repeat the failure up to a hundred times.
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(Eventually([&] { return test::OpenFds().size() == fds; })) << test::OpenFds().size() << " vs " << fds;
  // The client runs on the one loop: no thread of its own, and no lookup thread for an IP literal.
  EXPECT_EQ(test::Threads("io"), 1u);
  EXPECT_EQ(test::Threads("dns"), 0u);
}

}  // namespace
}  // namespace agent::net
