// Management messages: the JSON records exchanged with the management service over "/manager".
// Every request, response and notification is a Message; the registration record sent after each
// connection is a ClientConnect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "msg/json.hpp"
#include "platform/error.hpp"

namespace agent::msg {

enum class MessageType : std::int32_t {
  Unknown = 0,  // absent or not recognised; written as ""
  Connect = 1,  // carried by no record; written as ""
  GetConfiguration = 2,
  GetConfigurationResponse = 3,
  SetConfiguration = 4,
  SetConfigurationResponse = 5,
  UpdateConfigurationNotify = 6,
  GetLogs = 7,
  GetLogsResponse = 8,
  GetStats = 9,
  GetInitStats = 10,
  InitStatsNotify = 11,
  StatsNotify = 12,
  Reboot = 13,
  RebootNotify = 14,
  RebootResponse = 15,
  OpenTunnel = 16,
  OpenTunnelResponse = 17,
  CloseTunnel = 18,
  CloseTunnelResponse = 19,
  SetActivation = 20,
  UpdateFirmware = 21,
  FirmwareUpdateProgress = 22,
  DeactivateAgent = 23,
  SetActivationResponse = 24,
  ExecuteRemoteCommand = 25,
  ExecuteRemoteCommandResponse = 26,
  SetTime = 27,
  SetTimeResponse = 28,
  OpenFileStreamSession = 29,
  OpenFileStreamSessionResponse = 30,
  CloseFileStreamSession = 31,
  CloseFileStreamSessionResponse = 32,
  OpenRshSession = 33,
  OpenRshSessionResponse = 34,
  StartRshTransfer = 35,
  StartRshTransferResponse = 36,
  CloseRshSession = 37,
  CloseRshSessionResponse = 38,
  SetTerminalSize = 39,
  SetTerminalSizeResponse = 40,
  ResetCellStats = 41,
  FaultNotify = 42,
};

enum class MessageState : std::int32_t { None = 0, Completed = 1, Failed = 2, Pending = 3 };

// The name of a code; "" for a code without one.
std::string_view String(MessageType type);
std::string_view String(MessageState state);

// The code of an exact (case-sensitive) name; Unknown / None when no name matches.
MessageType MessageTypeFromName(std::string_view name);
MessageState MessageStateFromName(std::string_view name);

inline constexpr std::string_view kDeviceMessageClass = "com.vantrel.device.messages.DeviceMessage";
inline constexpr std::string_view kClientConnectClass = "com.quorlin.ws.common.ClientConnect";

struct Message {
  std::string RequestId{};
  std::string DeviceId{};
  MessageType Type = MessageType::Unknown;
  std::string Class{};
  MessageState State = MessageState::None;
  bool Partial = false;
  std::optional<nlohmann::json> Data{};  // an object; absent: no map (written as null)
};

struct ClientConnect {
  std::string Class;
  std::string ClientId;
  nlohmann::json ClientAttributes;  // an object; null: no map
};

// What the management connection's send channel carries.
using Record = std::variant<Message, ClientConnect>;

// Replies copy the request id and device id of the request they answer.
Message NewResponse(const Message& request, MessageType type, std::optional<nlohmann::json> data);
Message NewError(const Message& request, MessageType type, std::optional<nlohmann::json> data);
Message NewPartial(const Message& request, MessageType type, std::optional<nlohmann::json> data);
// Notifications carry an empty request id and the serial number as device id.
Message NewNotify(std::string device_id, MessageType type, std::optional<nlohmann::json> data = std::nullopt);
ClientConnect NewConnect(std::string device_id, nlohmann::json attributes);

// The wire form: keys in field order, every key written, names for type and state.
std::string ToJson(const Message& message);
std::string ToJson(const ClientConnect& connect);
std::string ToJson(const Record& record);

// Entries of the device configuration that are private ("web/pass", "web/uname"): the store keeps
// them in its private file, and no log line shows their values.
bool IsPrivateEntry(std::string_view section, std::string_view key);

// The one masking rule for a configuration map on its way to a log line: `sections` (an object of
// sections, each an object of keys, as requests, replies and the store's maps hold it) with the
// value of every private entry replaced by log::kMasked. Whatever else it holds stays as it is.
nlohmann::json MaskPrivateEntries(nlohmann::json sections);

// Data as log lines show it, in both directions: compact JSON of the data with its private
// entries masked (MaskPrivateEntries), and an activation key masked too; "null" for no data.
std::string DataForLog(const nlohmann::json& data);
std::string DataForLog(const std::optional<nlohmann::json>& data);
// A whole record as log lines show it: its wire form with the data shown as DataForLog does.
std::string ForLog(const Record& record);

// Longest frame the management link accepts (its read limit).
inline constexpr size_t kMaxMessageSize = 4096;

// Reads a received frame. Keys match without regard to case; unknown keys are ignored; numbers
// inside "data" become doubles. A frame longer than kMaxMessageSize, or nesting deeper than
// kMaxJsonDepth, is refused.
Result<Message> ParseMessage(std::string_view payload);

}  // namespace agent::msg

template <>
struct fmt::formatter<agent::msg::MessageType> : fmt::formatter<std::string_view> {
  auto format(agent::msg::MessageType t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::msg::String(t), ctx);
  }
};

template <>
struct fmt::formatter<agent::msg::MessageState> : fmt::formatter<std::string_view> {
  auto format(agent::msg::MessageState s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::msg::String(s), ctx);
  }
};

// Records print as their wire form.
namespace agent::msg::detail {
template <class R>
struct RecordFormatter : fmt::formatter<std::string_view> {
  auto format(const R& record, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::msg::ToJson(record), ctx);
  }
};
}  // namespace agent::msg::detail

template <>
struct fmt::formatter<agent::msg::Message> : agent::msg::detail::RecordFormatter<agent::msg::Message> {};
template <>
struct fmt::formatter<agent::msg::ClientConnect> : agent::msg::detail::RecordFormatter<agent::msg::ClientConnect> {};
template <>
struct fmt::formatter<agent::msg::Record> : agent::msg::detail::RecordFormatter<agent::msg::Record> {};
