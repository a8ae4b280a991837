/*
 * Logs in to the SoftEther server on this device and runs its management calls over that one
 * connection. InitSoftEtherConnection dials, fetches a random string with ConnectExchange, proves
 * the password with AuthenticateExchange and hands the stream to a Session. The login speaks HTTP;
 * after it, QuerySoftEther exchanges length-prefixed lists on the same stream. Session methods
 * build a Request, send it through Call and pass the reply to a Parse function where typed results
 * are needed. Requests and replies are matched by order alone, so calls on one session must not
 * overlap.
 */
#include "vpn/admin.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"
#include "net/dial.hpp"

namespace agent::vpn {
namespace {

// The one address InitSoftEtherConnection accepts, compared as text. The dialling code spells out
// host and port separately, so the two places must change together.
constexpr std::string_view kHostPort = "127.0.0.1:443";

// The session's TLS connection as a byte stream.
class TlsStream final : public ByteStream {
 public:
  // Takes over the connection. Within this namespace the bare name TlsStream means this adapter,
  // so the type it wraps must be written net::TlsStream.
  explicit TlsStream(std::unique_ptr<net::TlsStream> conn) : conn_(std::move(conn)) {}
  Result<void> Write(std::string_view data, Clock::time_point deadline) override { return conn_->Write(data, deadline); }
  Result<std::optional<std::string>> Read(size_t max, Clock::time_point deadline) override {
    return conn_->Read(max, deadline);
  }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<net::TlsStream> conn_;
};

// Renders bytes for the log as decimal numbers, since they need not be printable: the bytes 1 and
// 255 give "[1 255]".
std::string DecimalBytes(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// sendMessage: the head with one write, the body with a second.
Result<void> SendMessage(ByteStream& stream, std::string_view path, std::string_view body, Clock::time_point deadline) {
  if (auto w = stream.Write(RequestHead(path, body.size()), deadline); !w) {
    LOG_ERRORF("failed to write header err:{}", w.error());
    return w;
  }
  if (auto w = stream.Write(body, deadline); !w) {
    LOG_ERRORF("Failed to write body err: {}", w.error());
    return w;
  }
  return {};
}

Result<HttpResponse> Exchange(ByteStream& stream, std::string_view path, std::string_view body,
                              Clock::time_point deadline) {
  // The server answers only once the whole request is written, so writing first and then
  // reading is the same exchange as running both side by side.
  if (auto sent = SendMessage(stream, path, body, deadline); !sent) return Fail(sent.error());
  HttpResponse response;
  // ReceiveMessage pulls chunks through this callback. It refers to the stream and the deadline of
  // this call, so it must not outlive the call; the one deadline bounds the request and the whole
  // response together.
  ChunkSource next = [&] { return stream.Read(kChunk, deadline); };
  if (auto received = ReceiveMessage(next, response); !received) {
    LOG_ERRORF("Error in receiving message:{}", received.error());
    return Fail(received.error());
  }
  return response;
}

// One element's values, or the reason it cannot be used.
Result<const std::vector<Value>*> Element(const Response& r, const std::string& name) {
  auto it = r.find(name);
  if (it == r.end()) return Fail(fmt::format("missing element {}", name));
  // The pointer reaches into the response, so it holds only while the caller's response lives
  // unchanged.
  return &it->second;
}

// This and the readers below do not check the index: the caller must have compared it with the
// list's size first, as the Parse functions do by checking lengths before their loops.
Result<uint32_t> IntAt(const std::vector<Value>& values, size_t i) {
  if (const auto* v = std::get_if<uint32_t>(&values[i])) return *v;
  return Fail("not an integer value");
}
Result<bool> BoolAt(const std::vector<Value>& values, size_t i) {
  // Flags travel as 32-bit integers, so any value but 0 counts as true.
  if (const auto* v = std::get_if<uint32_t>(&values[i])) return *v != 0;
  return Fail("not a boolean value");
}
Result<std::string> StringAt(const std::vector<Value>& values, size_t i, const std::string& name) {
  if (const auto* v = std::get_if<std::string>(&values[i])) return *v;
  return Fail(fmt::format("element {} is not a string", name));
}
Result<uint64_t> Int64At(const std::vector<Value>& values, size_t i, const std::string& name) {
  if (const auto* v = std::get_if<uint64_t>(&values[i])) return *v;
  return Fail(fmt::format("element {} is not a 64-bit integer", name));
}

// Gives every failed parse the same prefix, for example "invalid response: missing element Ports".
std::unexpected<Error> Invalid(const Error& reason) { return Fail("invalid response: " + reason.text()); }

// Every value of "Name" that is a string (a value of another kind is skipped).
std::vector<std::string> Names(const Response& r) {
  std::vector<std::string> out;
  // A reply without the element gives an empty list, not a failure. Values "a", 7, "b" give "a"
  // and "b".
  if (auto it = r.find("Name"); it != r.end()) {
    for (const auto& v : it->second) {
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
    }
  }
  return out;
}

// Starts a request with the element that names the remote function; the caller adds the arguments
// to the same map before sending it.
Request Fn(std::string name) { return {{"function_name", std::vector<std::string>{std::move(name)}}}; }

class Session final : public Api {
 public:
  // Expects a stream on which the login has already succeeded; no login happens here. The timeout
  // applies to each call anew, not to the session as a whole.
  Session(std::unique_ptr<ByteStream> stream, std::string password, Clock::duration call_timeout)
      : stream_(std::move(stream)), password_(std::move(password)), call_timeout_(call_timeout) {}
  ~Session() override { Close(); }

  Result<void> AddLocalBridge(const std::string& hub, const std::string& device, bool tap_mode) override {
    auto req = Fn("AddLocalBridge");
    // The key for the hub differs by call: HubNameLB here, RpcHubName for GetSecureNATOption and
    // HubName in the others that take a hub. A shared helper would have to keep them apart.
    req["HubNameLB"] = std::vector<std::string>{hub};
    req["DeviceName"] = std::vector<std::string>{device};
    req["TapMode"] = std::vector<uint32_t>{tap_mode ? 1u : 0u};
    return Plain(req);
  }
  Result<std::vector<std::string>> AllSessions(const std::string& hub) override {
    auto names = EnumNames("EnumSession", hub);
    if (names) LOG_DEBUGF("Got the Sessions as :{}", nlohmann::json(*names));
    return names;
  }
  Result<std::vector<std::string>> AllTunnelUsers(const std::string& hub) override {
    auto names = EnumNames("EnumUser", hub);
    if (names) LOG_DEBUGF("Users created are: {}", nlohmann::json(*names));
    return names;
  }
  // The names that an enumeration call of a hub gives.
  Result<std::vector<std::string>> EnumNames(const char* function, const std::string& hub) {
    auto req = Fn(function);
    req["HubName"] = std::vector<std::string>{hub};
    auto r = Call(req);
    if (!r) {
      LOG_ERRORF("Failed to get response from softEther err: {}", r.error());
      return Fail(r.error());
    }
    return Names(*r);
  }
  void Close() override {
    if (stream_ && !closed_) {
      LOG_INFO("Stop SoftEther Server connection initiated");
      stream_->Close();
      // Makes a second Close, such as the destructor's after an explicit one, do nothing, and
      // makes Call refuse later requests without touching the stream.
      closed_ = true;
    }
  }
  Result<void> ConfigureListeners(const std::vector<uint16_t>& ports) override {
    auto listeners = EnumListener();
    if (!listeners) return Fail(listeners.error());
    // Brings the server's listeners in line with the wanted ports. Ports found on the server are
    // struck from the map as they are handled, so what remains afterwards is unwanted. With 443
    // on, 992 off and 5555 on, and 443, 992 and 1194 wanted, 443 is left alone, 992 is enabled,
    // 1194 is created and 5555 is deleted.
    for (uint16_t port : ports) {
      if (auto it = listeners->find(port); it != listeners->end()) {
        if (!it->second) {
          if (auto r = EnableListener(port, true); !r) return r;
        }
        listeners->erase(it);
      } else if (auto r = CreateListener(port, true); !r) {
        return r;
      }
    }
    // Deletion comes last, so a failure to enable or create a port returns before any listener has
    // been removed. Changes made up to a failure stay in place; nothing is rolled back.
    for (const auto& [port, enabled] : *listeners) {
      if (auto r = DeleteListener(port); !r) return r;
    }
    return {};
  }
  Result<void> CreateListener(uint16_t port, bool enabled) override {
    auto req = Fn("CreateListener");
    req["Port"] = std::vector<uint32_t>{port};
    req["Enable"] = std::vector<uint32_t>{enabled ? 1u : 0u};
    return Plain(req);
  }
  Result<void> DeleteLink(const std::string& hub, const std::string& name) override {
    auto req = Fn("DeleteLink");
    req["HubName"] = std::vector<std::string>{hub};
    // The account name goes out as a UString while the hub name is a std::string. The two are
    // different element types in a Request, so keep them as they are.
    req["AccountName"] = std::vector<UString>{{name}};
    return Plain(req);
  }
  Result<void> DeleteListener(uint16_t port) override {
    auto req = Fn("DeleteListener");
    req["Port"] = std::vector<uint32_t>{port};
    return Plain(req);
  }
  Result<void> EnableListener(uint16_t port, bool enabled) override {
    auto req = Fn("EnableListener");
    req["Port"] = std::vector<uint32_t>{port};
    req["Enable"] = std::vector<uint32_t>{enabled ? 1u : 0u};
    return Plain(req);
  }
  Result<std::vector<Link>> EnumLink(const std::string& hub) override {
    auto req = Fn("EnumLink");
    req["HubName"] = std::vector<std::string>{hub};
    auto r = Call(req);
    if (!r) return Fail(r.error());
    return ParseEnumLink(*r);
  }
  Result<std::map<uint16_t, bool>> EnumListener() override {
    auto r = Call(Fn("EnumListener"));
    if (!r) return Fail(r.error());
    return ParseEnumListener(*r);
  }
  Result<std::vector<LocalBridge>> EnumLocalBridge() override {
    auto r = Call(Fn("EnumLocalBridge"));
    if (!r) return Fail(r.error());
    return ParseEnumLocalBridge(*r);
  }
  Result<uint32_t> Flush() override {
    auto r = Call(Fn("Flush"));
    if (!r) return Fail(r.error());
    return ParseFlush(*r);
  }
  Result<Response> GetSecureNATOption(const std::string& hub) override {
    auto req = Fn("GetSecureNATOption");
    req["RpcHubName"] = std::vector<std::string>{hub};
    auto r = Call(req);
    if (!r) {
      LOG_ERRORF("Failed to get response for SecureNATOption from softEther err: {}", r.error());
      return Fail(r.error());
    }
    LOG_INFOF("GetSecureNATOption response: {}", ToText(*r));
    // Handed on undecoded: unlike the Enum calls, no Parse function checks the elements, so the
    // caller has to.
    return r;
  }
  std::string GetServerPassword() override { return password_; }
  Result<std::map<std::string, std::string>> GetTunnelUserStats(const std::string& hub,
                                                                const std::string& user) override {
    auto req = Fn("GetUser");
    req["HubName"] = std::vector<std::string>{hub};
    req["Name"] = std::vector<std::string>{user};
    auto r = Call(req);
    if (!r) {
      LOG_ERRORF("Failed to get response from softEther err: {}", r.error());
      return Fail(r.error());
    }
    std::map<std::string, std::string> out;
    // The last value of each element counts; a value of another kind is skipped.
    if (auto it = r->find("NumLogin"); it != r->end() && !it->second.empty()) {
      if (const auto* v = std::get_if<uint32_t>(&it->second.back())) {
        // The count is read as signed, so 4294967295 is given as "-1".
        out["loginCount"] = std::to_string(static_cast<int32_t>(*v));
      }
    }
    // Pairs each element of the reply with its key in the result. Only 64-bit values are taken,
    // and a counter the reply lacks is left out of the map, not reported as 0.
    const std::pair<const char*, const char*> counters[] = {{"Send.BroadcastBytes", "sendBroadcastBytes"},
                                                            {"Recv.BroadcastBytes", "recvBroadcastBytes"},
                                                            {"Send.UnicastBytes", "sendUnicastBytes"},
                                                            {"Recv.UnicastBytes", "recvUnicastBytes"}};
    for (const auto& [element, key] : counters) {
      if (auto it = r->find(element); it != r->end() && !it->second.empty()) {
        if (const auto* v = std::get_if<uint64_t>(&it->second.back())) out[key] = std::to_string(*v);
      }
    }
    LOG_DEBUGF("Tunnel stats for user ' {} ' are: {}\n", user, nlohmann::json(out));
    return out;
  }

 private:
  Result<Response> Call(const Request& req) {
    if (closed_) return Fail("use of closed network connection");
    // The deadline is fixed once, before the write, and covers the whole exchange: with a timeout
    // of 10 s and 3 s spent writing, 7 s remain for the reply.
    return QuerySoftEther(*stream_, req, Clock::now() + call_timeout_);
  }
  Result<void> Plain(const Request& req) {
    // For calls whose result carries no data: the reply is still read, which keeps it from being
    // taken for the answer to the next request, and then dropped.
    auto r = Call(req);
    if (!r) return Fail(r.error());
    return {};
  }

  std::unique_ptr<ByteStream> stream_;
  const std::string password_;
  const Clock::duration call_timeout_;
  bool closed_ = false;
};

}  // namespace

// Computes SHA-0 over the raw digest of the password followed by the random string. The inner
// digest goes in as its 20 bytes, not as hex text, so a random string of 20 bytes makes 40 bytes
// to hash.
Sha0Digest PasswordProof(std::string_view password, std::string_view random) {
  const Sha0Digest inner = Sha0(password);
  std::string data(reinterpret_cast<const char*>(inner.data()), inner.size());
  data.append(random);
  return Sha0(data);
}

// First step of the login. The random string it returns goes into the proof sent by
// AuthenticateExchange on the same stream, so the two must run in this order, with a new string
// for each connection.
Result<std::string> ConnectExchange(ByteStream& stream, Clock::time_point deadline) {
  auto response = Exchange(stream, "/vpnsvc/connect.cgi", "VPNCONNECT", deadline);
  if (!response) return Fail(response.error());
  if (!response->body) return Fail("body content type invalid");
  auto it = response->body->find("random");
  if (it == response->body->end()) return Fail("failed to get random string in body");
  if (it->second.empty()) return Fail("Failed to get random string");
  const auto* random = std::get_if<std::string>(&it->second.front());
  if (!random) return Fail("unable to the random string after connect");
  return *random;
}

Result<void> AuthenticateExchange(ByteStream& stream, std::string_view password, std::string_view random,
                                  Clock::time_point deadline) {
  // The password itself is not sent, only this proof, which changes with the random string.
  const Sha0Digest proof = PasswordProof(password, random);
  Request login{
      {"method", std::vector<std::string>{"admin"}},
      {"client_str", std::vector<std::string>{"Lumenbridge"}},
      {"client_ver", std::vector<uint32_t>{1}},
      {"client_build", std::vector<uint32_t>{0}},
      {"secure_password", std::vector<Raw>{{std::string(reinterpret_cast<const char*>(proof.data()), proof.size())}}},
  };
  auto body = Serialize(login);
  if (!body) return Fail(body.error());
  auto response = Exchange(stream, "/vpnsvc/vpn.cgi", *body, deadline);
  if (!response) return Fail(response.error());
  if (!response->body) {
    LOG_ERROR("FAILED to Authenticate with SoftEther Server");
    return Fail("FAILED to Authenticate with SoftEther Server");
  }
  // The mere presence of this element means a rejected login; its value is only logged.
  if (auto it = response->body->find("error"); it != response->body->end()) {
    LOG_ERRORF("FAILED to Authenticate with SoftEther Server error :{}", ToText(it->second));
    return Fail("FAILED to Authenticate with SoftEther Server");
  }
  LOG_DEBUG("Authenticated Successfully");
  return {};
}

Result<Response> QuerySoftEther(ByteStream& stream, const Request& request, Clock::time_point deadline) {
  auto list = Serialize(request);
  if (!list) return Fail(list.error());
  // Only the first four bytes of the frame, its length, are taken here. The list follows as a
  // write of its own.
  const std::string len = Frame(*list).substr(0, 4);
  if (auto w = stream.Write(len, deadline); !w) {
    LOG_ERRORF("Failed to write len of data to the socket, err: {}", w.error());
    return Fail(w.error());
  }
  if (auto w = stream.Write(*list, deadline); !w) {
    LOG_ERRORF("Failed to write serializedData to the socket, err: {}", w.error());
    return Fail(w.error());
  }
  // The frame may arrive in several chunks: collect its 4-byte length and then its list.
  std::string got;
  size_t want = 4;
  while (got.size() < want) {
    // Asks for no more than the current part still lacks, so bytes beyond this frame stay in the
    // stream. For a list of 10 bytes, up to 4 are requested first; once the length is known the
    // target becomes 14 and the remaining 10 are read.
    auto chunk = stream.Read(std::min(kChunk, want - got.size()), deadline);
    if (!chunk) return Fail(Error("Failed to get the reponse", chunk.error()));
    // A read that succeeds but brings no chunk also ends the call, since the frame is still
    // incomplete.
    if (!*chunk) return Fail("Failed to get the reponse");
    got.append(**chunk);
    if (want == 4 && got.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(got.data());
      // The length is big-endian: 00 00 01 02 gives 258. The first byte is widened before the
      // shift, because as an int a value from 128 up would be shifted into the sign bit.
      const size_t n = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 |
                       static_cast<size_t>(p[2]) << 8 | p[3];
      // Checked before any of the list is read, so a wrong length cannot make the buffer grow past
      // the limit.
      if (n > kMaxFrame) return Fail(fmt::format("Failed to get the reponse: frame of {} bytes", n));
      want = 4 + n;
    }
  }
  auto decoded = DeserializeData(std::string_view(got).substr(4));
  if (!decoded) return Fail("failed to deserialize the response");
  LOG_DEBUGF("Response is {}", ToText(*decoded));
  return decoded;
}

Result<uint32_t> ParseFlush(const Response& r) {
  auto values = Element(r, "IntValue");
  if (!values) return Invalid(values.error());
  // The value is used only if it stands alone; an empty element or one with several values fails
  // the parse.
  if ((*values)->size() != 1) return Invalid(Error("expected 1 value"));
  auto v = IntAt(**values, 0);
  if (!v) return Invalid(v.error());
  return *v;
}

Result<std::vector<Link>> ParseEnumLink(const Response& r) {
  // A reply without this element counts as a hub with no links. Once it is there, the other six
  // are required.
  if (!r.contains("AccountName")) return std::vector<Link>{};
  const char* names[] = {"AccountName", "ConnectedHubName", "Hostname", "Online", "Connected", "ConnectedTime",
                         "LastError"};
  std::vector<const std::vector<Value>*> cols;
  for (const char* name : names) {
    auto values = Element(r, name);
    if (!values) return Invalid(values.error());
    // Each element is a column and a link is one row across them all. The first column sets the
    // length, so the row loop can index every column with the same i.
    if (!cols.empty() && (*values)->size() != cols.front()->size()) return Invalid(Error("different length"));
    cols.push_back(*values);
  }
  std::vector<Link> out;
  for (size_t i = 0; i < cols[0]->size(); ++i) {
    Link link;
    auto name = StringAt(*cols[0], i, names[0]);
    auto hub = StringAt(*cols[1], i, names[1]);
    auto peer = StringAt(*cols[2], i, names[2]);
    // One unusable value fails the whole reply; no partial list is returned.
    if (!name) return Invalid(name.error());
    if (!hub) return Invalid(hub.error());
    if (!peer) return Invalid(peer.error());
    auto online = BoolAt(*cols[3], i);
    if (!online) return Invalid(online.error());
    auto connected = BoolAt(*cols[4], i);
    if (!connected) return Invalid(connected.error());
    auto time = Int64At(*cols[5], i, names[5]);
    if (!time) return Invalid(time.error());
    auto last = IntAt(*cols[6], i);
    if (!last) return Invalid(last.error());
    link.Name = *name;
    link.Hub = *hub;
    link.Peer = *peer;
    link.Online = *online;
    link.Connected = *connected;
    link.ConnectedTime = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(*time)));
    link.LastError = static_cast<int32_t>(*last);
    out.push_back(std::move(link));
  }
  return out;
}

Result<std::map<uint16_t, bool>> ParseEnumListener(const Response& r) {
  auto ports = Element(r, "Ports");
  if (!ports) return Invalid(ports.error());
  auto enables = Element(r, "Enables");
  if (!enables) return Invalid(enables.error());
  // The lists are read in step, so Ports 443, 992 with Enables 1, 0 give 443 on and 992 off. If a
  // port occurs twice, its later entry wins.
  if ((*ports)->size() != (*enables)->size()) return Invalid(Error("different length"));
  std::map<uint16_t, bool> out;
  for (size_t i = 0; i < (*ports)->size(); ++i) {
    auto port = IntAt(**ports, i);
    if (!port) return Invalid(port.error());
    auto enabled = BoolAt(**enables, i);
    if (!enabled) return Invalid(enabled.error());
    out[static_cast<uint16_t>(*port)] = *enabled;
  }
  return out;
}

Result<std::vector<LocalBridge>> ParseEnumLocalBridge(const Response& r) {
  auto num = Element(r, "NumItem");
  if (!num) return Invalid(num.error());
  if ((*num)->empty()) return Invalid(Error("missing value of element NumItem"));
  auto n = IntAt(**num, 0);
  if (!n) return Invalid(n.error());
  const char* names[] = {"DeviceName", "HubNameLB", "Online", "Active", "TapMode"};
  std::vector<const std::vector<Value>*> cols;
  for (const char* name : names) {
    auto values = Element(r, name);
    if (!values) return Invalid(values.error());
    // Here NumItem sets the row count and every column must match it exactly. Even with a count of
    // 0 all five elements must be present, unlike in ParseEnumLink, where a missing first element
    // means an empty list.
    if ((*values)->size() != *n) return Invalid(Error("different length"));
    cols.push_back(*values);
  }
  std::vector<LocalBridge> out;
  for (size_t i = 0; i < *n; ++i) {
    LocalBridge b;
    auto device = StringAt(*cols[0], i, names[0]);
    if (!device) return Invalid(device.error());
    auto hub = StringAt(*cols[1], i, names[1]);
    if (!hub) return Invalid(hub.error());
    auto online = BoolAt(*cols[2], i);
    if (!online) return Invalid(online.error());
    auto active = BoolAt(*cols[3], i);
    if (!active) return Invalid(active.error());
    auto tap = BoolAt(*cols[4], i);
    if (!tap) return Invalid(tap.error());
    b.Device = *device;
    b.Hub = *hub;
    b.Online = *online;
    b.Active = *active;
    b.TapMode = *tap;
    out.push_back(std::move(b));
  }
  return out;
}

std::unique_ptr<Api> NewSession(std::unique_ptr<ByteStream> stream, std::string password, Clock::duration call_timeout) {
  return std::make_unique<Session>(std::move(stream), std::move(password), call_timeout);
}

Result<std::unique_ptr<Api>> InitSoftEtherConnection(platform::IoLoop& loop, const std::string& host_port,
                                                     const std::string& password, const SessionTiming& timing,
                                                     util::Chan<util::Empty> stop) {
  if (host_port != kHostPort) return Fail("Failed to validate the IP/port for communication");
  // One deadline spans everything up to the finished login: every dial, pause and attempt draws on
  // the same time.
  const auto deadline = Clock::now() + timing.init_timeout;
  // The peer is the VPN bridge on this device: its certificate is not checked.
  static const net::TlsConfig tls = net::MakeTlsConfig("", /*insecure=*/true);
  // Dials until connected, retrying every dial_retry; fails once the deadline has passed.
  auto dial = [&]() -> Result<std::unique_ptr<ByteStream>> {
    for (;;) {
      auto conn = net::TlsStream::Dial(
          loop, tls,
          {.host = "127.0.0.1", .port = "443", .deadline = deadline, .keepalive = std::chrono::seconds(1)});
      if (conn) {
        LOG_INFO("Connected to SoftEther.");
        return std::unique_ptr<ByteStream>(new TlsStream(std::move(*conn)));
      }
      LOG_ERRORF("Error while connecting to SoftEther: {}", conn.error());
      // Gives up at once if the pause would use up the remaining time. With 30 s in all and a
      // retry pause of 5 s, a dial that fails after 24 s is retried, one that fails after 25 s is
      // not.
      if (Clock::now() + timing.dial_retry >= deadline) return Fail("timeout initiating connection");
      // A false result is taken as a request to stop, so a caller that gives up need not wait out
      // the pause.
      if (!util::Pause(stop, timing.dial_retry)) return Fail("stopped");
    }
  };
  auto stream = dial();
  if (!stream) return Fail(stream.error());
  // Up to three login attempts; a rejected one is retried on a fresh connection.
  for (int attempt = 1;; ++attempt) {
    // The pause comes before every login, the first one included, and is likewise skipped in
    // favour of a timeout when it would reach the deadline.
    if (Clock::now() + timing.login_pause >= deadline) return Fail("timeout initiating connection");
    if (!util::Pause(stop, timing.login_pause)) return Fail("stopped");
    LOG_DEBUG(" Connect and authenticate with SoftEther Server");
    auto random = ConnectExchange(**stream, deadline);
    // A failure in this first step ends the whole attempt; only a failure of the authentication
    // step leads to another try.
    if (!random) {
      (*stream)->Close();
      // Once the deadline has passed, the stream's error is just a result of that, so the timeout
      // is reported instead.
      if (Clock::now() >= deadline) return Fail("timeout initiating connection");
      return Fail("Failed to connect err: " + random.error().text());
    }
    LOG_DEBUGF("Random string recevied is: {}", DecimalBytes(*random));
    auto auth = AuthenticateExchange(**stream, password, *random, deadline);
    // The stream moves into the session. From here on the initial deadline no longer matters and
    // each call gets its own timeout.
    if (auth) return NewSession(std::move(*stream), password, timing.call_timeout);
    (*stream)->Close();
    if (Clock::now() >= deadline) return Fail("timeout initiating connection");
    // Tested before dialling, so the third failure returns the login's own error without opening a
    // connection that would go unused.
    if (attempt == 3) return Fail(auth.error());
    stream = dial();
    if (!stream) return Fail(stream.error());
  }
}

}  // namespace agent::vpn
