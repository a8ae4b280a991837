/*
 * Builds, writes, reads and masks the management records. Outgoing records are made by the New
 * functions and written field by field by ToJson. Incoming text goes through ParseMessage, which
 * checks the whole payload first and then lets MemberScanner cut it into key and value tokens,
 * each handed to the reader for its field. The scanner relies on those checks and does not
 * validate anything itself. Type and state names go through the same tables in both directions.
 * For log lines, DataForLog and ForLog mask a copy, so the record itself stays unchanged.
 */
#include "msg/message.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "log/log.hpp"
#include "platform/strings.hpp"

namespace agent::msg {
namespace {

using nlohmann::json;

// Code to name; the one table that both directions use.
constexpr std::array<std::string_view, 43> kTypeNames = {
    "",  // Unknown
    "",  // Connect
    "GetConfiguration",
    "GetConfigurationResponse",
    "SetConfiguration",
    "SetConfigurationResponse",
    "UpdateConfigurationNotify",
    "GetLogs",
    "GetLogsResponse",
    "GetStats",
    "GetInitStats",
    "InitStatsNotify",
    "StatsNotify",
    "Reboot",
    "RebootNotify",
    "RebootResponse",
    "OpenTunnel",
    "OpenTunnelResponse",
    "CloseTunnel",
    "CloseTunnelResponse",
    "SetActivation",
    "UpdateFirmware",
    "FirmwareUpdateProgress",
    "DeactivateAgent",
    "SetActivationResponse",
    "ExecuteRemoteCommand",
    "ExecuteRemoteCommandResponse",
    "SetTime",
    "SetTimeResponse",
    "OpenFileStreamSession",
    "OpenFileStreamSessionResponse",
    "CloseFileStreamSession",
    "CloseFileStreamSessionResponse",
    "OpenRshSession",
    "OpenRshSessionResponse",
    "StartRshTransfer",
    "StartRshTransferResponse",
    "CloseRshSession",
    "CloseRshSessionResponse",
    "SetTerminalSize",
    "SetTerminalSizeResponse",
    "ResetCellStats",
    "FaultNotify",
};

// The position in the table is the numeric value of the enum, so the order here must follow
// MessageState.
constexpr std::array<std::string_view, 4> kStateNames = {"None", "Completed", "Failed", "Pending"};

// Uses the code as an index: GetLogs is 7 and names[7] is "GetLogs". A negative code or one past
// the table gives an empty name instead of reading out of bounds.
template <class Enum, size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, Enum code) {
  const auto i = static_cast<std::int32_t>(code);
  return i >= 0 && static_cast<size_t>(i) < N ? names[i] : std::string_view();
}

// The reverse of NameOf, by linear search for an exact match. A name that is not in the table
// gives the zero code, so callers cannot tell it from an absent one.
template <class Enum, size_t N>
Enum CodeOf(const std::array<std::string_view, N>& names, std::string_view name) {
  if (name.empty()) return Enum{};  // the unnamed codes are never read
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return Enum{};
}

// Common base of the three reply builders, which differ only in state and the partial flag. The
// ids are copied so that the reply can be matched to its request; the data is moved in.
Message NewReply(const Message& request, MessageType type, MessageState state, bool partial,
                 std::optional<json> data) {
  return Message{.RequestId = request.RequestId,
                 .DeviceId = request.DeviceId,
                 .Type = type,
                 .Class = std::string(kDeviceMessageClass),
                 .State = state,
                 .Partial = partial,
                 .Data = std::move(data)};
}

// ---- Reading ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw bytes of a JSON value as decimal byte values: 42 prints as [52 50].
std::string ByteList(std::string_view raw) {
  std::string out = "[";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // fmt prints an unsigned char as a number, where a plain char would come out as the character
    // itself.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(raw[i]));
  }
  out.push_back(']');
  return out;
}

// One member of an object: the key token (with its quotes) and the value, both as they appear.
struct Member {
  // Both views point into the scanned text and are valid only as long as it is.
  std::string_view key;
  std::string_view value{};
};

// Walks the members of the top-level object of a text that is known to be valid JSON, in the
// order they appear, so that errors can quote the value's own bytes.
class MemberScanner {
 public:
  // Steps past the opening brace, so the first Next starts at the first key. For any other
  // top-level value Next must not be relied on; check is_object first.
  explicit MemberScanner(std::string_view text) : text_(text) {
    SkipSpace();
    is_object_ = pos_ < text_.size() && text_[pos_] == '{';
    if (is_object_) ++pos_;
  }

  bool is_object() const { return is_object_; }

  // Each call leaves the position just after a value, so the next one first passes the comma. For
  // {"a":1,"b":[2,3]} the calls yield "a" with 1, then "b" with [2,3], then nothing, because the
  // closing brace is not a quote.
  std::optional<Member> Next() {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const size_t key_start = pos_;
    pos_ = StringEnd(pos_);
    Member m{.key = text_.substr(key_start, pos_ - key_start)};
    SkipSpace();
    ++pos_;  // the colon
    SkipSpace();
    m.value = TakeValue();
    return m;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // Index after the closing quote of the string that starts at `p`.
  size_t StringEnd(size_t p) const {
    // A backslash takes the following character with it, so in "a\"b" the inner quote is passed
    // over and the result is 6, the full length of the token. The final min covers a step that
    // lands beyond the text.
    ++p;
    while (p < text_.size() && text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
    return std::min(p + 1, text_.size());
  }

  // Finds where a value ends by counting brackets, without interpreting it. Commas and blanks end
  // a value only at depth 0, so {"x":[1, 2]} is taken whole, while 12 stops at the comma, blank or
  // brace behind it.
  std::string_view TakeValue() {
    const size_t start = pos_;
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        // Strings are jumped over in one step, so brackets and commas inside them are never
        // counted. At depth 0 the string is the whole value.
        pos_ = StringEnd(pos_);
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;  // the end of the enclosing object
        // Back at depth 0 the value is complete; the closing bracket belongs to it and is
        // included.
        if (--depth == 0) {
          ++pos_;
          break;
        }
      } else if (depth == 0 && (c == ',' || IsSpace(c))) {
        break;
      }
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool is_object_ = false;
};

// The text of a JSON string token.
std::string DecodeString(std::string_view token) {
  // Strips the quotes, so the token must hold at least those two characters.
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  json parsed = json::parse(token, nullptr, /*allow_exceptions=*/false);
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

// The raw bytes appear as numbers, so a request id of 42 gives "requestId should be a string; got
// [52 50]".
Error KindError(std::string_view key, std::string_view kind, std::string_view raw) {
  return Error(fmt::format("{} should be {}; got {}", key, kind, ByteList(raw)));
}

// A null leaves the field as it is: the default, or the value of an earlier duplicate key. Here
// and in the readers below, raw must not be empty, because its first byte decides the kind.
Result<void> ReadString(std::string_view key, std::string_view raw, std::string& field) {
  if (raw == "null") return {};
  if (raw.front() != '"') return Fail(KindError(key, "a string", raw));
  field = DecodeString(raw);
  return {};
}

// Type and state: a name, or null for the empty name; anything else is an error that names "type".
template <class Enum>
Result<void> ReadName(std::string_view raw, Enum& field, Enum (*lookup)(std::string_view)) {
  // Unlike the other scalar readers, null here resets the field, even if an earlier duplicate had
  // set it.
  if (raw == "null") {
    field = Enum{};
    return {};
  }
  if (raw.front() != '"') return Fail(KindError("type", "a string", raw));
  // A name that is not recognised is no error: the field becomes Unknown or None and the message
  // is still accepted.
  field = lookup(DecodeString(raw));
  return {};
}

Result<void> ReadBool(std::string_view key, std::string_view raw, bool& field) {
  if (raw == "null") return {};
  // The scanner has cut off surrounding blanks, so comparing the whole token is enough.
  if (raw != "true" && raw != "false") return Fail(KindError(key, "a boolean", raw));
  field = raw == "true";
  return {};
}

// The data map: numbers are read as doubles.
Result<void> ReadData(std::string_view raw, std::optional<json>& field) {
  if (raw == "null") {
    field.reset();
    return {};
  }
  if (raw.front() != '{') return Fail(KindError("data", "an object", raw));
  // The parser calls this for parsed values at every level, and returning true keeps them. An
  // integer 5 becomes 5.0, so code that reads the data meets one number type; integers beyond 2^53
  // may lose their last digits.
  const json::parser_callback_t as_double = [](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_number() && !parsed.is_number_float()) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  // Replaces the whole map, so a second "data" key overrides the first instead of merging with it.
  field = json::parse(raw, as_double, /*allow_exceptions=*/false);
  return {};
}

}  // namespace

std::string_view String(MessageType type) { return NameOf(kTypeNames, type); }
std::string_view String(MessageState state) { return NameOf(kStateNames, state); }
// Reading a written name gives the same code back for each named type. Connect is written as ""
// and so reads back as Unknown.
MessageType MessageTypeFromName(std::string_view name) { return CodeOf<MessageType>(kTypeNames, name); }
MessageState MessageStateFromName(std::string_view name) { return CodeOf<MessageState>(kStateNames, name); }

Message NewResponse(const Message& request, MessageType type, std::optional<json> data) {
  return NewReply(request, type, MessageState::Completed, false, std::move(data));
}

Message NewError(const Message& request, MessageType type, std::optional<json> data) {
  return NewReply(request, type, MessageState::Failed, false, std::move(data));
}

// Pending and the partial flag go together here; the other two reply builders clear the flag.
Message NewPartial(const Message& request, MessageType type, std::optional<json> data) {
  return NewReply(request, type, MessageState::Pending, true, std::move(data));
}

// RequestId is not set and so stays empty, since a notification answers no request.
Message NewNotify(std::string device_id, MessageType type, std::optional<json> data) {
  return Message{.DeviceId = std::move(device_id),
                 .Type = type,
                 .Class = std::string(kDeviceMessageClass),
                 .State = MessageState::Completed,
                 .Data = std::move(data)};
}

ClientConnect NewConnect(std::string device_id, json attributes) {
  return ClientConnect{.Class = std::string(kClientConnectClass),
                       .ClientId = std::move(device_id),
                       .ClientAttributes = std::move(attributes)};
}

// Written by hand to fix the key order. Type and state go out unescaped because their names come
// from the tables above, which hold only plain letters; the other strings need AppendString.
std::string ToJson(const Message& m) {
  std::string out = "{\"requestId\":";
  AppendString(out, m.RequestId);
  out += ",\"deviceId\":";
  AppendString(out, m.DeviceId);
  out += ",\"type\":\"";
  out += String(m.Type);
  out += "\",\"@class\":";
  AppendString(out, m.Class);
  out += ",\"state\":\"";
  out += String(m.State);
  out += "\",\"partial\":";
  out += m.Partial ? "true" : "false";
  out += ",\"data\":";
  if (m.Data) {
    AppendCompact(out, *m.Data);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::string ToJson(const ClientConnect& c) {
  std::string out = "{\"@class\":";
  AppendString(out, c.Class);
  out += ",\"clientId\":";
  AppendString(out, c.ClientId);
  out += ",\"clientAttributes\":";
  AppendCompact(out, c.ClientAttributes);
  out.push_back('}');
  return out;
}

// The overload is chosen by the type held in the variant. A type added to Record needs its own
// ToJson: without one it would convert back to Record and this function would call itself without
// end.
std::string ToJson(const Record& record) {
  return std::visit([](const auto& r) { return ToJson(r); }, record);
}

Result<Message> ParseMessage(std::string_view payload) {
  // Comes first, so that an oversized payload costs no parsing.
  if (payload.size() > kMaxMessageSize) {
    return Fail(fmt::format("message of {} bytes is longer than {}", payload.size(), kMaxMessageSize));
  }
  // accept reports bad syntax without throwing, so only a rejected payload is parsed again to get
  // the message.
  if (!json::accept(payload)) {
    try {
      [[maybe_unused]] const json parsed = json::parse(payload);  // for the parser's error text
    } catch (const json::exception& e) {
      return Fail(platform::ValidUtf8(e.what()));  // it quotes the bytes it stopped at
    }
  }
  // The outer object counts as one level, so the data map and what it holds may use the remaining
  // 63. This has to come before ReadData builds nested values.
  if (!WithinDepth(payload)) return Fail(fmt::format("message nests deeper than {} levels", kMaxJsonDepth));
  MemberScanner scanner(payload);
  if (!scanner.is_object()) return Fail("message should be a JSON object");

  // The position of each key is its case number in the switch below, so the two must change
  // together.
  static constexpr std::array<std::string_view, 7> kKeys = {"requestId", "deviceId", "type", "@class",
                                                             "state", "partial", "data"};
  Message m;
  while (auto member = scanner.Next()) {
    const std::string key = DecodeString(member->key);
    const std::string_view raw = member->value;
    // Ends at kKeys.size() when no key matches, which falls to the default case. "REQUESTID" stops
    // at 0.
    size_t field = 0;
    while (field < kKeys.size() && !EqualFold(key, kKeys[field])) ++field;
    // Starts out as success, which is what an ignored key leaves behind.
    Result<void> ok;
    switch (field) {
      case 0: ok = ReadString(kKeys[0], raw, m.RequestId); break;
      case 1: ok = ReadString(kKeys[1], raw, m.DeviceId); break;
      case 2: ok = ReadName(raw, m.Type, &MessageTypeFromName); break;
      case 3: ok = ReadString(kKeys[3], raw, m.Class); break;
      case 4: ok = ReadName(raw, m.State, &MessageStateFromName); break;
      case 5: ok = ReadBool(kKeys[5], raw, m.Partial); break;
      case 6: ok = ReadData(raw, m.Data); break;
      default: break;  // not a field of the record
    }
    // The first bad field rejects the whole message; fields already read are dropped with it.
    if (!ok) return Fail(ok.error());
  }
  // Keys that did not appear keep the defaults of Message; a missing type, for example, is
  // Unknown.
  return m;
}

// Section and key must both match, with exact case: "pass" under any section but "web" is not
// private.
bool IsPrivateEntry(std::string_view section, std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kPrivate[] = {{"web", "pass"}, {"web", "uname"}};
  return std::ranges::find(kPrivate, std::pair{section, key}) != std::ranges::end(kPrivate);
}

// Works on its own copy and returns it. In {"web":{"pass":"x","port":80}} only the value of pass
// changes; the key stays visible and port keeps its 80.
nlohmann::json MaskPrivateEntries(nlohmann::json sections) {
  if (!sections.is_object()) return sections;
  for (auto& [section, keys] : sections.items()) {
    // Data that is not a configuration map may hold plain values at this level, and they have no
    // keys to walk.
    if (!keys.is_object()) continue;
    for (auto& [key, value] : keys.items()) {
      // The entry is a reference into the map, so the assignment replaces the value in place,
      // whatever its type.
      if (IsPrivateEntry(section, key)) value = log::kMasked;
    }
  }
  return sections;
}

namespace {

// A request's or reply's data with what no log line may show masked.
nlohmann::json Masked(nlohmann::json data) {
  // Private entries sit one level down, inside a section, while the activation key is looked for
  // at the top level, hence two separate steps.
  data = MaskPrivateEntries(std::move(data));
  // "SetActivation" carries the activation key.
  if (auto key = data.find("activationKey"); data.is_object() && key != data.end()) *key = log::kMasked;
  return data;
}

}  // namespace

std::string DataForLog(const nlohmann::json& data) {
  // The replace handler matters: by default dump throws on invalid UTF-8, and writing a log line
  // would then fail. The -1 asks for compact text.
  return Masked(data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DataForLog(const std::optional<nlohmann::json>& data) {
  return data ? DataForLog(*data) : std::string("null");
}

std::string ForLog(const Record& record) {
  if (const auto* message = std::get_if<Message>(&record); message && message->Data) {
    // The copy takes the masking, so the record that is sent keeps its real values.
    Message shown = *message;
    shown.Data = Masked(*message->Data);
    return ToJson(shown);
  }
  return ToJson(record);
}

}  // namespace agent::msg
