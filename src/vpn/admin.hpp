// The client of the VPN bridge's administration interface (softEther): a session on a TLS
// connection to the loopback administration port, logged in as administrator, offering the
// calls that the tunnel bridge needs. Sessions are short-lived: one per bridge operation, used
// from one task, closed when the operation ends. Every wait has a deadline, so a bridge that
// accepts and never answers costs one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"
#include "util/chan.hpp"
#include "vpn/sha0.hpp"
#include "vpn/wire.hpp"

namespace agent::vpn {

using Clock = std::chrono::steady_clock;

// A cascade connection as the server reports it.
struct Link {
  std::string Name;
  std::string Hub;
  std::string Peer;
  bool Online = false;
  bool Connected = false;
  std::chrono::system_clock::time_point ConnectedTime;
  int32_t LastError = 0;
};

// A local bridge between a virtual hub and a network device.
struct LocalBridge {
  std::string Device;
  std::string Hub;
  bool Online = false;
  bool Active = false;
  bool TapMode = false;
};

// The administration calls (Api).
class Api {
 public:
  virtual ~Api() = default;
  virtual Result<void> AddLocalBridge(const std::string& hub, const std::string& device, bool tap_mode) = 0;
  virtual Result<std::vector<std::string>> AllSessions(const std::string& hub) = 0;
  virtual Result<std::vector<std::string>> AllTunnelUsers(const std::string& hub) = 0;
  virtual void Close() = 0;
  // Makes the given ports exactly the enabled listeners.
  virtual Result<void> ConfigureListeners(const std::vector<uint16_t>& ports) = 0;
  virtual Result<void> CreateListener(uint16_t port, bool enabled) = 0;
  virtual Result<void> DeleteLink(const std::string& hub, const std::string& name) = 0;
  virtual Result<void> DeleteListener(uint16_t port) = 0;
  virtual Result<void> EnableListener(uint16_t port, bool enabled) = 0;
  virtual Result<std::vector<Link>> EnumLink(const std::string& hub) = 0;
  virtual Result<std::map<uint16_t, bool>> EnumListener() = 0;
  virtual Result<std::vector<LocalBridge>> EnumLocalBridge() = 0;
  virtual Result<uint32_t> Flush() = 0;
  virtual Result<Response> GetSecureNATOption(const std::string& hub) = 0;
  virtual std::string GetServerPassword() = 0;
  virtual Result<std::map<std::string, std::string>> GetTunnelUserStats(const std::string& hub,
                                                                        const std::string& user) = 0;
};

struct SessionTiming {
  Clock::duration init_timeout = std::chrono::seconds(60);  // dial and login together
  Clock::duration dial_retry = std::chrono::seconds(1);
  Clock::duration login_pause = std::chrono::seconds(1);    // before each login attempt
  Clock::duration call_timeout = std::chrono::seconds(30);  // one framed call
};

// A byte stream to the server (the TLS connection; tests give recorded answers).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<void> Write(std::string_view data, Clock::time_point deadline) = 0;
  // Up to `max` bytes; nothing once the peer has closed.
  virtual Result<std::optional<std::string>> Read(size_t max, Clock::time_point deadline) = 0;
  virtual void Close() = 0;
};

// Reads are at most this long.
inline constexpr size_t kChunk = 1024;
// A call's response frame may hold at most this many bytes of element list.
inline constexpr size_t kMaxFrame = kMaxElementList;

// The password proof: SHA-0 of (SHA-0 of the password, then the server random).
Sha0Digest PasswordProof(std::string_view password, std::string_view random);

// The connect exchange; gives the server random.
Result<std::string> ConnectExchange(ByteStream& stream, Clock::time_point deadline);
// The authenticate exchange with the proof for `password`.
Result<void> AuthenticateExchange(ByteStream& stream, std::string_view password, std::string_view random,
                                  Clock::time_point deadline);
// querySoftEther: one framed call.
Result<Response> QuerySoftEther(ByteStream& stream, const Request& request, Clock::time_point deadline);

// The checks of list results; failures read "invalid response: <reason>".
Result<uint32_t> ParseFlush(const Response& response);
Result<std::vector<Link>> ParseEnumLink(const Response& response);
Result<std::map<uint16_t, bool>> ParseEnumListener(const Response& response);
Result<std::vector<LocalBridge>> ParseEnumLocalBridge(const Response& response);

// A session over an established, logged-in stream.
std::unique_ptr<Api> NewSession(std::unique_ptr<ByteStream> stream, std::string password, Clock::duration call_timeout);

// InitSoftEtherConnection: the logged-in session, dialled on the I/O loop, or the error that
// prevented it. `stop`
// (closed to stop) ends the waits early. `password` never reaches a log line.
Result<std::unique_ptr<Api>> InitSoftEtherConnection(platform::IoLoop& loop, const std::string& host_port,
                                                     const std::string& password, const SessionTiming& timing,
                                                     util::Chan<util::Empty> stop);

}  // namespace agent::vpn
