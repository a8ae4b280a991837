// The VPN bridge administration session: login exchanges, framed calls and the checks of list
// results, against answers recorded from the real VPN bridge (tests/unit/data/vpn/, made by
// tests/vpn/record_answers.py) and hand-made ones.
#include <gtest/gtest.h>

#include <deque>

#include "test_support.hpp"
#include "vpn/admin.hpp"

namespace agent::vpn {
namespace {

// A file that cannot be read gives "", so a missing recording shows up as an empty answer and not
// as an error here.
std::string Data(const std::string& name) {
  return test::ReadText(std::filesystem::path(AGENT_SOURCE_DIR) / "tests/unit/data/vpn" / name);
}

// Four bytes, most significant first: U32(38) is 00 00 00 26 in hex. The zero bytes are part of
// the string.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Answers each request (two writes: head and body, or length and list) with the next scripted
// answer, served in chunks of at most `chunk` bytes; keeps what was written.
class ScriptedStream final : public ByteStream {
 public:
  // Answers are used up in the order given, so a test must make its calls in the order of its
  // script.
  explicit ScriptedStream(std::vector<std::string> answers, size_t chunk = kChunk)
      : answers_(answers.begin(), answers.end()), chunk_(chunk) {}
  // Every second write releases one answer. It is appended to what is still unread, so leftovers
  // of one answer run into the next. Once the script is used up, writes still succeed but release
  // nothing. The deadline is ignored.
  Result<void> Write(std::string_view data, Clock::time_point) override {
    writes.emplace_back(data);
    if (writes.size() % 2 == 0 && !answers_.empty()) {
      ready_ += answers_.front();
      answers_.pop_front();
    }
    return {};
  }
  // With nothing ready the result is an empty optional, which stands for a connection that has
  // ended. That also happens when a caller reads before its second write, even if answers are
  // still queued.
  Result<std::optional<std::string>> Read(size_t max, Clock::time_point) override {
    if (ready_.empty()) return std::optional<std::string>();
    std::string out = ready_.substr(0, std::min({max, chunk_}));
    ready_.erase(0, out.size());
    return std::optional<std::string>(out);
  }
  void Close() override {}
  std::vector<std::string> writes;

 private:
  std::deque<std::string> answers_;
  std::string ready_;
  size_t chunk_;
};

// Far enough away not to expire during a test; the scripted stream does not look at it anyway.
const auto kFar = Clock::now() + std::chrono::hours(1);

// A list that cannot be decoded is recorded as a failure, and the caller goes on with an empty
// response instead of dereferencing an error.
Response Request(const std::string& list) {
  auto r = DeserializeData(list);
  EXPECT_TRUE(r);
  return r ? *r : Response{};
}

TEST(AdminLogin, AgainstRecordedAnswers) {
  // Catches missing test data early, before it looks like a failure of the login itself.
  ASSERT_FALSE(Data("connect.http").empty());
  test::LogCapture log;
  ScriptedStream stream({Data("connect.http"), Data("auth.http")}, 100);  // the answers arrive in pieces
  auto random = ConnectExchange(stream, kFar);
  ASSERT_TRUE(random) << random.error().text();
  EXPECT_EQ(random->size(), 20u);
  ASSERT_EQ(stream.writes.size(), 2u);
  EXPECT_EQ(stream.writes[0], RequestHead("/vpnsvc/connect.cgi", 10));
  EXPECT_EQ(stream.writes[1], "VPNCONNECT");

  const std::string password = "Adm1nSecret";
  // The same stream carries on: this exchange makes the third and fourth writes, which release the
  // second recorded answer.
  ASSERT_TRUE(AuthenticateExchange(stream, "", *random, kFar));
  ASSERT_EQ(stream.writes.size(), 4u);
  auto login = Request(stream.writes[3]);
  EXPECT_EQ(stream.writes[2], RequestHead("/vpnsvc/vpn.cgi", stream.writes[3].size()));
  // The proof for the empty password: SHA-0 of (SHA-0 of no bytes, then the random).
  const Sha0Digest empty = Sha0("");
  // The length is given explicitly because a digest may contain zero bytes, at which a plain C
  // string would end.
  const Sha0Digest proof = Sha0(std::string(reinterpret_cast<const char*>(empty.data()), 20) + *random);
  // Every decoded element is a list of values, so even a single value is compared as a vector with
  // one entry.
  EXPECT_EQ(login.at("secure_password"), (std::vector<Value>{std::string(reinterpret_cast<const char*>(proof.data()), 20)}));
  EXPECT_EQ(login.at("method"), (std::vector<Value>{std::string("admin")}));
  EXPECT_EQ(login.at("client_str"), (std::vector<Value>{std::string("Lumenbridge")}));
  EXPECT_EQ(login.at("client_ver"), (std::vector<Value>{1u}));
  EXPECT_EQ(login.at("client_build"), (std::vector<Value>{0u}));
  EXPECT_NE(log.Text().find("Authenticated Successfully"), std::string::npos);
}

TEST(AdminLogin, RejectedAndTheProofNeverLogged) {
  test::LogCapture log;
  const std::string password = "Adm1nSecret";
  log::SetSecret("vpn admin password", password);
  ScriptedStream stream({Data("connect.http"), Data("auth_rejected.http")});
  auto random = ConnectExchange(stream, kFar);
  ASSERT_TRUE(random);
  auto auth = AuthenticateExchange(stream, password, *random, kFar);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text(), "FAILED to Authenticate with SoftEther Server");
  const std::string text = log.Text();
  EXPECT_NE(text.find("FAILED to Authenticate with SoftEther Server error :"), std::string::npos) << text;
  // Computed from the same password and random as the exchange above, so these are the bytes that
  // must not turn up in the log.
  const Sha0Digest proof = PasswordProof(password, *random);
  const std::string raw(reinterpret_cast<const char*>(proof.data()), proof.size());
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(text.find(raw), std::string::npos);
  log::SetSecret("vpn admin password", "");
}

// The connect answer can be well-formed HTTP and still lack a usable random; each way of lacking
// it has its own error.
TEST(AdminLogin, ConnectAnswersWithoutRandom) {
  struct Case {
    std::string body;
    const char* error;
  };
  const std::string two = U32(2);
  // The bodies are lists laid out as element count, name length plus one, name, type, value count,
  // values. The first has an element "x" but no "random". The second has "random" (6 letters, so
  // 7) of type 1 with no values. The third has it as type 0 with the integer 5, where bytes are
  // needed.
  const Case cases[] = {
      {U32(1) + U32(2) + "x" + U32(0) + U32(1) + U32(1), "failed to get random string in body"},
      {U32(1) + U32(7) + "random" + U32(1) + U32(0), "Failed to get random string"},
      {U32(1) + U32(7) + "random" + U32(0) + U32(1) + U32(5), "unable to the random string after connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedStream stream({fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", c.body.size(), c.body)});
    auto r = ConnectExchange(stream, kFar);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // No answer is scripted, so both writes succeed and the first read already reports the end of
  // the connection.
  ScriptedStream closed({});
  auto r = ConnectExchange(closed, kFar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "body content type invalid");
}

TEST(AdminCalls, RecordedListAnswers) {
  // Recorded with listeners 443 (on), 992 (off) and 5555 (on), hub BRIDGE bridged to vpnt0, and
  // two cascade connections rec1 and rec2 that never went online.
  for (size_t chunk : {kChunk, size_t{7}}) {
    // The session takes ownership of the stream. The four frames must stay in the order of the
    // calls below, since the stream does not look at what is asked. With chunks of 7 bytes an
    // answer takes many reads to collect.
    auto* stream = new ScriptedStream(
        {Data("EnumListener.frame"), Data("EnumLocalBridge.frame"), Data("EnumLink.frame"), Data("Flush.frame")}, chunk);
    auto session = NewSession(std::unique_ptr<ByteStream>(stream), "", std::chrono::seconds(1));
    auto listeners = session->EnumListener();
    ASSERT_TRUE(listeners) << listeners.error().text();
    EXPECT_EQ(*listeners, (std::map<uint16_t, bool>{{443, true}, {992, false}, {5555, true}}));
    auto bridges = session->EnumLocalBridge();
    ASSERT_TRUE(bridges) << bridges.error().text();
    ASSERT_EQ(bridges->size(), 1u);
    EXPECT_EQ((*bridges)[0].Device, "vpnt0");
    EXPECT_EQ((*bridges)[0].Hub, "BRIDGE");
    EXPECT_FALSE((*bridges)[0].TapMode);
    auto links = session->EnumLink("BRIDGE");
    ASSERT_TRUE(links) << links.error().text();
    ASSERT_EQ(links->size(), 2u);
    // Compared as a set, so the order in which the links are listed does not matter.
    std::set<std::string> names{(*links)[0].Name, (*links)[1].Name};
    EXPECT_EQ(names, (std::set<std::string>{"rec1", "rec2"}));
    EXPECT_EQ((*links)[0].Peer, "127.0.0.1");
    EXPECT_FALSE((*links)[0].Connected);
    auto flushed = session->Flush();
    ASSERT_TRUE(flushed) << flushed.error().text();
  }
}

TEST(AdminCalls, FlushRequestFrameAndIncompleteAnswers) {
  // The bytes add up to 38: count 4, name length 4, name 13, type 4, value count 4, value length
  // 4, "Flush" 5. The name length is stored one too high (14 for 13 letters), the value length
  // exactly (5).
  const std::string flush38 = U32(1) + U32(14) + "function_name" + U32(2) + U32(1) + U32(5) + "Flush";
  {
    ScriptedStream stream({Data("Flush.frame")});
    ASSERT_TRUE(QuerySoftEther(stream, {{"function_name", std::vector<std::string>{"Flush"}}}, kFar));
    ASSERT_EQ(stream.writes.size(), 2u);  // the length, then the list
    EXPECT_EQ(stream.writes[0], U32(38));
    EXPECT_EQ(stream.writes[1], flush38);
  }
  // The length says 2000 but the connection ends after 1024 bytes; or only 3 bytes come.
  for (std::string answer : {U32(2000) + std::string(1020, '\0'), std::string("\0\0\0", 3), std::string()}) {
    // In the last case not even the length arrives. All three must give the same error, so a short
    // list is never decoded as if it were whole.
    ScriptedStream stream({answer});
    auto r = QuerySoftEther(stream, {{"function_name", std::vector<std::string>{"Flush"}}}, kFar);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to get the reponse");
  }
  // A length beyond the frame limit is refused before anything is collected.
  ScriptedStream huge({U32(0x7FFFFFFF)});
  // Only these four bytes are served, so the announced length of 2147483647 is all there is to
  // judge by.
  auto r = QuerySoftEther(huge, {{"function_name", std::vector<std::string>{"Flush"}}}, kFar);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failed to get the reponse")) << r.error().text();
}

// Makes a Value that holds a std::string, so that it compares equal to decoded text.
Value S(const char* s) { return std::string(s); }

// Feeds hand-made responses straight to the parsers, without a stream, to pin which malformed
// lists are refused and with what message.
TEST(AdminLists, Checks) {
  using V = std::vector<Value>;
  struct Case {
    const char* what;
    Response response;
    std::function<Result<void>(const Response&)> check;
    const char* error;  // nullptr: succeeds
  };
  // The parsers return different types; this wrapper and the three below drop the parsed value and
  // keep only success or error, so that one table can hold them all.
  auto link = [](const Response& r) -> Result<void> {
    auto v = ParseEnumLink(r);
    if (!v) return Fail(v.error());
    return {};
  };
  auto bridge = [](const Response& r) -> Result<void> {
    auto v = ParseEnumLocalBridge(r);
    if (!v) return Fail(v.error());
    return {};
  };
  auto flush = [](const Response& r) -> Result<void> {
    auto v = ParseFlush(r);
    if (!v) return Fail(v.error());
    return {};
  };
  auto listener = [](const Response& r) -> Result<void> {
    auto v = ParseEnumListener(r);
    if (!v) return Fail(v.error());
    return {};
  };
  // Two account names but one Hostname, which is the length mismatch the second case expects.
  const Response full_link{{"AccountName", V{S("a"), S("b")}},   {"ConnectedHubName", V{S("h"), S("h")}},
                           {"Hostname", V{S("p")}},              {"Online", V{1u, 0u}},
                           {"Connected", V{0u, 0u}},             {"ConnectedTime", V{uint64_t{0}, uint64_t{0}}},
                           {"LastError", V{0u, 0u}}};
  Response bad_bool = full_link;
  // Evens out the lengths first; otherwise the length check would fail before the text "yes" in
  // Online is looked at.
  bad_bool["Hostname"] = V{S("p"), S("q")};
  bad_bool["Online"] = V{S("yes"), 0u};
  // Absence is not treated alike: a link list without AccountName succeeds, while a bridge list
  // with NumItem 0 still needs its other elements to be present, even if empty.
  const Case cases[] = {
      {"EnumLink without AccountName", {}, link, nullptr},
      {"EnumLink two names one host", full_link, link, "invalid response: different length"},
      {"EnumLink non-boolean", bad_bool, link, "invalid response: not a boolean value"},
      {"EnumLocalBridge none, elements present",
       {{"NumItem", V{0u}}, {"DeviceName", V{}}, {"HubNameLB", V{}}, {"Online", V{}}, {"Active", V{}}, {"TapMode", V{}}},
       bridge, nullptr},
      {"EnumLocalBridge none, elements absent", {{"NumItem", V{0u}}}, bridge, "invalid response: missing element DeviceName"},
      {"EnumLocalBridge NumItem text", {{"NumItem", V{S("1")}}}, bridge, "invalid response: not an integer value"},
      {"Flush two values", {{"IntValue", V{1u, 2u}}}, flush, "invalid response: expected 1 value"},
      {"Flush text", {{"IntValue", V{S("1")}}}, flush, "invalid response: not an integer value"},
      {"EnumListener lengths", {{"Ports", V{443u}}, {"Enables", V{}}}, listener, "invalid response: different length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.check(c.response);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // A ConnectedTime of 0 is the epoch; ports keep their low 16 bits, a repeated port its last pair.
  Response one_link = full_link;
  // One name here and one value in each element below, so that the lengths agree and parsing gets
  // as far as the time.
  one_link["AccountName"] = V{S("a")};
  for (const char* k : {"ConnectedHubName", "Hostname", "Online", "Connected", "ConnectedTime", "LastError"}) {
    one_link[k].resize(1);
  }
  EXPECT_EQ(ParseEnumLink(one_link)->at(0).ConnectedTime, std::chrono::system_clock::time_point{});
  // 443 + 65536 = 65979, whose low 16 bits are 443 again. Port 992 comes first with 1 and then
  // with 0, and ends up false.
  auto ports = ParseEnumListener({{"Ports", V{443u + 65536u, 992u, 992u}}, {"Enables", V{1u, 1u, 0u}}});
  EXPECT_EQ(*ports, (std::map<uint16_t, bool>{{443, true}, {992, false}}));
}

// The requests a session wrote, decoded; the first of each pair of writes is the length.
std::vector<Response> Requests(const ScriptedStream& s) {
  std::vector<Response> out;
  // Starts at the second write and skips every other one, so eight writes give the four lists at
  // 1, 3, 5 and 7. This holds only for sessions that have written nothing but framed calls.
  for (size_t i = 1; i < s.writes.size(); i += 2) out.push_back(Request(s.writes[i]));
  return out;
}

// Frames a list the way the server does, with its length in front.
std::string Answer(const std::string& list) { return U32(static_cast<uint32_t>(list.size())) + list; }

// Covers both directions of the change: a wanted port that is disabled gets enabled, and ports
// that were not asked for are deleted rather than disabled.
TEST(AdminCalls, ConfigureListenersMakesExactlyTheRequestedPorts) {
  // The server has 443 disabled and also 992 and 5555.
  auto listeners = Serialize({{"Ports", std::vector<uint32_t>{443, 992, 5555}}, {"Enables", std::vector<uint32_t>{0, 1, 1}}});
  const std::string ok = Answer(*Serialize({}));
  // One answer for each expected request: the list, one enable and two deletes. The raw pointer
  // stays usable for reading the requests because the session that owns the stream lives to the
  // end of the test.
  auto* stream = new ScriptedStream({Answer(*listeners), ok, ok, ok});
  auto session = NewSession(std::unique_ptr<ByteStream>(stream), "", std::chrono::seconds(1));
  ASSERT_TRUE(session->ConfigureListeners({443}));
  auto reqs = Requests(*stream);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].at("function_name"), (std::vector<Value>{S("EnumListener")}));
  EXPECT_EQ(reqs[1].at("function_name"), (std::vector<Value>{S("EnableListener")}));
  EXPECT_EQ(reqs[1].at("Port"), (std::vector<Value>{443u}));
  EXPECT_EQ(reqs[1].at("Enable"), (std::vector<Value>{1u}));
  // The deletes must come after the enable, but their order between themselves is left open. Two
  // distinct ports in the set also show that neither was deleted twice.
  std::set<uint32_t> deleted;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(reqs[i].at("function_name"), (std::vector<Value>{S("DeleteListener")}));
    deleted.insert(std::get<uint32_t>(reqs[i].at("Port").at(0)));
  }
  EXPECT_EQ(deleted, (std::set<uint32_t>{992, 5555}));
}

TEST(AdminCalls, DeleteLinkSendsTheNameAsUnicode) {
  auto* stream = new ScriptedStream({Answer(*Serialize({}))});
  auto session = NewSession(std::unique_ptr<ByteStream>(stream), "", std::chrono::seconds(1));
  ASSERT_TRUE(session->DeleteLink("BRIDGE", "tun1"));
  // The name goes out as type 3, unlike function_name, which is type 2. "AccountName" has 11
  // letters, so its length is written as 12, while the value "tun1" counts exactly 4. Searching
  // for this piece leaves the rest of the request open.
  EXPECT_NE(stream->writes.at(1).find(U32(12) + "AccountName" + U32(3) + U32(1) + U32(4) + "tun1"), std::string::npos);
}

// A loopback address alone is not enough: port 5555 is refused here although other tests list it
// as a listener. The error comes from validating the address, so no server is needed.
TEST(AdminInit, OnlyTheLoopbackAdminPort) {
  platform::IoLoop loop;
  auto r = InitSoftEtherConnection(loop, "127.0.0.1:5555", "", SessionTiming{}, util::Chan<util::Empty>(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to validate the IP/port for communication");
}

}  // namespace
}  // namespace agent::vpn
