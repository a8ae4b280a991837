/*
 * Builds, reads and encodes the envelope record that carries one Avro-encoded body record, with
 * its type name beside it. The builders collect errors instead of stopping: setters can be chained
 * freely, and a failure surfaces only at Build. On the way in, NewMessage decodes the envelope
 * alone and Body later decodes the inner bytes by the type field. EncodePartial bypasses records
 * and writes the envelope's bytes directly. Codecs must be loaded beforehand, since building,
 * encoding and decoding look them up by full name.
 */
#include "avro/message.hpp"

#include <openssl/rand.h>

#include <array>

#include <nlohmann/json.hpp>

#include "avro/codec.hpp"
#include "log/log.hpp"

namespace agent::avro {

namespace {

// Single table for both directions of the state-to-symbol mapping, so a state added here is known
// to ToString and SequenceStateFromSymbol alike.
constexpr std::array<std::pair<SequenceState, std::string_view>, 4> kStates = {{
    {SequenceState::NONE, "NONE"},
    {SequenceState::COMPLETED_SUCCESS, "COMPLETED_SUCCESS"},
    {SequenceState::COMPLETED_FAILED, "COMPLETED_FAILED"},
    {SequenceState::PARTIAL, "PARTIAL"},
}};

// A random (version 4) UUID, lower case with hyphens.
std::string NewUuid() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator failing is not a reason to send no answer: fall back to the C library's.
    for (auto& byte : b) byte = static_cast<uint8_t>(arc4random());
  }
  // The high half of byte 6 carries the version and the low half stays random: 0xAB becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF. This leaves 122
  // random bits.
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// A field of the envelope as T: the zero value for no value; an unreadable field is logged with
// `what` (the line's wording, up to the error) and gives the zero value too.
template <class T>
T Field(const Record& record, std::string_view name, std::string_view what) {
  auto value = record.Get(name);
  // A field without a value is normal and gives the zero value without logging; only a failed
  // lookup or a value of another type reaches the log below.
  if (value && value->IsNull()) return T{};
  if (value && value->Is<T>()) return *value->As<T>();
  const std::string reason = value ? fmt::format("field {} holds another type", name) : value.error().text();
  // Formatting happens in two steps: `what` is a pattern known only at run time, with one
  // placeholder for the record. Its result is then passed as an argument, so braces in the
  // record's text are not taken for placeholders.
  log::Write(log::Level::Error, __FILE__, __LINE__,
             fmt::format("{} {}", fmt::format(fmt::runtime(what), ToText(record)), reason));
  return T{};
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the process. A value
// outside the table gives an empty view.
std::string_view ToString(SequenceState state) {
  for (const auto& [value, symbol] : kStates) {
    if (value == state) return symbol;
  }
  return "";
}

// An unknown symbol, including the empty one Field yields for an absent state, maps to NONE, so
// callers cannot tell it from a real NONE.
SequenceState SequenceStateFromSymbol(std::string_view symbol) {
  for (const auto& [value, name] : kStates) {
    if (name == symbol) return value;
  }
  return SequenceState::NONE;
}

// The symbols are plain letters and underscores, so quoting them needs no JSON escaping.
std::string SequenceStateToJson(SequenceState state) { return fmt::format("\"{}\"", ToString(state)); }

// Only the JSON type is checked: "PARTIAL" in quotes gives PARTIAL, an unknown string gives NONE,
// and a number or malformed text is an error. The `false` argument turns off parse exceptions, so
// bad input comes back as a discarded value.
Result<SequenceState> SequenceStateFromJson(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) return Fail(fmt::format("type should be a string; got {}", json));
  return SequenceStateFromSymbol(parsed.get<std::string>());
}

// ---- Message

Result<std::optional<Record>> Message::Body() const {
  auto body = record_.Get("body");
  if (!body) return Fail(fmt::format("Failed to extract message body {}", body.error()));
  if (body->IsNull()) return std::optional<Record>();
  const Bytes* bytes = body->As<Bytes>();
  if (bytes == nullptr) return Fail(fmt::format("Failed to extract message body {}", "body is not bytes"));
  auto decoded = DecodeRecord(Type(), std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return Fail(decoded.error());
  return std::optional<Record>(std::move(*decoded));
}

std::string Message::Destination() const {
  return Field<std::string>(record_, "destination", "ERROR: Failed to extract destination from {}: err:");
}

std::string Message::ErrorCode() const {
  return Field<std::string>(record_, "errorCode", "ERROR: Failed to extract errorCode from {}: err:");
}

std::string Message::ErrorDesc() const {
  return Field<std::string>(record_, "errorDescription", "ERROR: Failed to extract errorDescription from {}: err");
}

std::string Message::SequenceId() const {
  return Field<std::string>(record_, "sequenceId", "ERROR: Failed to extract sequenceId from {}: err:");
}

std::string Message::Source() const {
  return Field<std::string>(record_, "source", "ERROR: Failed to extract source from {}: err:");
}

SequenceState Message::State() const {
  return SequenceStateFromSymbol(
      Field<EnumSymbol>(record_, "sequenceState", "ERROR: Failed to extract sequenceState from {}: err:").symbol);
}

int64_t Message::TimeoutInMilli() const {
  return Field<int64_t>(record_, "timeoutInMilli", "ERROR: Failed to extract timeoutInMilli from {}: err");
}

std::string Message::Type() const {
  return Field<std::string>(record_, "type", "ERROR: Failed to extract type from {}: err");
}

Result<std::string> Message::ToBytes() const { return RecordToBytes(record_); }

// A one-line summary for people. Empty fields are left out, and the body is shown only by its
// size, so it needs no codec and never prints the payload.
std::string Message::String() const {
  std::string out = fmt::format("{{sequenceId: {}, sequenceState: {}, ", SequenceId(), ToString(State()));
  const auto optional = [&out](std::string_view label, const std::string& value) {
    if (!value.empty()) out += fmt::format("{}: {}, ", label, value);
  };
  optional("destination", Destination());
  optional("source", Source());
  optional("type", Type());
  if (auto body = record_.Get("body"); body && body->Is<Bytes>()) {
    out += fmt::format("body: [\"{} bytes\"]", body->As<Bytes>()->size());
  }
  optional("errorCode", ErrorCode());
  optional("errorDesc", ErrorDesc());
  out += "}";
  return out;
}

// Decodes the envelope only; a body that is malformed or of an unknown type is not noticed until
// Body() is called.
Result<Message> NewMessage(std::string_view data) {
  auto record = DecodeRecord(kMessageType, data);
  if (!record) return Fail(record.error());
  return Message(std::move(*record));
}

// ---- MessageBuilder

MessageBuilder NewMessageBuilder() {
  MessageBuilder builder;
  auto record = NewRecord(kMessageType);
  if (!record) {
    LOG_ERRORF("ERROR - No Codec for: {}", kMessageType);
    builder.errors_.emplace_back(fmt::format("No Codec for: {}", kMessageType));
    return builder;
  }
  builder.record_ = std::move(*record);
  builder.SetField("sequenceState", Value::Enum("NONE"));
  return builder;
}

// Sends the answer back to where the request came from, under the request's sequence id. The state
// starts as success; calling Failed or Partial afterwards replaces it.
MessageBuilder NewResponse(std::string_view source, const Message& request) {
  MessageBuilder builder = NewMessageBuilder();
  builder.Completed().SetSource(source).Destination(request.Source()).SequenceID(request.SequenceId());
  return builder;
}

void MessageBuilder::SetField(std::string_view name, Value value) {
  // Without a record the missing codec is already in errors_, so further setters stay silent
  // rather than add an error each.
  if (!record_) return;
  if (auto set = record_->Set(name, std::move(value)); !set) errors_.push_back(set.error());
}

// Encodes at once, so later changes to the caller's record do not reach the message. Sets type and
// body together, because the reader picks the body's codec by the type field.
MessageBuilder& MessageBuilder::Body(const avro::Record& record) {
  if (!HasCodec(record.FullName())) {
    errors_.emplace_back(fmt::format("Unable to find Codec for {}", record.FullName()));
    return *this;
  }
  auto bytes = RecordToBytes(record);
  if (!bytes) {
    LOG_ERRORF("Failed to encode body record {}: {}", record.FullName(), bytes.error());
    errors_.push_back(bytes.error());
  }
  // Also runs after a failed encoding, with an empty body; that message cannot get out, because
  // the recorded error makes Build fail.
  SetField("type", record.FullName());
  SetField("body", Value::FromBytes(bytes ? *bytes : std::string()));
  return *this;
}

// The inner builder gathers the errors of all the fields into one, which is added here as a single
// entry; type and body then stay untouched.
MessageBuilder& MessageBuilder::BodyFrom(std::string_view type, const Hash& fields) {
  auto record = NewRecordBuilder(type).SetAll(fields).Build();
  if (!record) {
    errors_.push_back(record.error());
    return *this;
  }
  return Body(*record);
}

Result<Message> MessageBuilder::Build() {
  if (!errors_.empty()) return Fail(Error("Errors in building message", ErrorList(errors_)));
  // An id is generated only when none was set. It is stored in the builder's own record, so a
  // second Build repeats the same id.
  if (auto id = record_->Get("sequenceId"); id && id->IsNull()) SetField("sequenceId", NewUuid());
  return Message(*record_);
}

Result<std::string> MessageBuilder::BuildBytes() {
  auto message = Build();
  if (!message) return Fail(message.error());
  return message->ToBytes();
}

MessageBuilder& MessageBuilder::Completed() {
  SetField("sequenceState", Value::Enum("COMPLETED_SUCCESS"));
  return *this;
}

MessageBuilder& MessageBuilder::Destination(std::string_view destination) {
  SetField("destination", destination);
  return *this;
}

// An empty code or description leaves its field as it was, so the reader sees no value there
// unless an earlier call set one.
MessageBuilder& MessageBuilder::Failed(std::string_view code, std::string_view description) {
  SetField("sequenceState", Value::Enum("COMPLETED_FAILED"));
  if (!code.empty()) SetField("errorCode", code);
  if (!description.empty()) SetField("errorDescription", description);
  return *this;
}

MessageBuilder& MessageBuilder::Partial() {
  SetField("sequenceState", Value::Enum("PARTIAL"));
  return *this;
}

MessageBuilder& MessageBuilder::SequenceID(std::string_view id) {
  SetField("sequenceId", id);
  return *this;
}

MessageBuilder& MessageBuilder::SetSource(std::string_view source) {
  SetField("source", source);
  return *this;
}

MessageBuilder& MessageBuilder::TimeoutInMilli(int64_t timeout) {
  SetField("timeoutInMilli", timeout);
  return *this;
}

// ---- Direct encoding

void AppendLong(std::string& out, int64_t value) {
  // The left shift is done unsigned to avoid signed overflow; the right shift spreads the sign,
  // giving all ones for a negative value and zero otherwise.
  uint64_t n = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Avro strings and bytes share this form, a length and then the raw content: "abc" is written as
// 06 61 62 63.
void AppendBytes(std::string& out, std::string_view bytes) {
  AppendLong(out, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
}

// Writes a PARTIAL envelope without making a Record. The pieces, joined in order, must already be
// the encoding of one datum of `type`; only the presence of the codecs is checked. Field order and
// branch numbers are fixed here, so a change to the envelope schema has to be repeated in this
// function.
Result<std::string> EncodePartial(std::optional<std::string_view> sequence_id, std::string_view source,
                                  std::string_view type, std::span<const std::string_view> body) {
  std::optional<Error> missing;
  if (!HasCodec(kMessageType)) {
    LOG_ERRORF("ERROR - No Codec for: {}", kMessageType);
    missing = Error(fmt::format("No Codec for: {}", kMessageType));
  } else if (!HasCodec(type)) {
    missing = Error(fmt::format("Unable to find Codec for {}", type));
  }
  // Wrapped the same way as in MessageBuilder::Build, so callers get one error format from both
  // routes.
  if (missing) return Fail(Error("Errors in building message", ErrorList({*missing})));
  // A named local, because `id` is only a view and may point into it. A given but empty id is used
  // as it is; only an absent one gets a fresh UUID.
  const std::string fresh = sequence_id ? std::string() : NewUuid();
  const std::string_view id = sequence_id.value_or(fresh);
  // Field by field: sequenceId, sequenceState, source, destination, timeoutInMilli, errorCode,
  // errorDescription, type, body. A union holding its second branch starts with 2 (index 1).
  constexpr char kPartial = 2;  // PARTIAL, the second symbol
  constexpr char kNull = 0, kSecond = 2;
  // The total is needed up front, as the body's length precedes its first byte.
  size_t body_size = 0;
  for (const std::string_view piece : body) body_size += piece.size();
  std::string out;
  // 64 covers the overhead: eight single bytes plus four length prefixes of at most ten bytes, 48
  // in all.
  out.reserve(id.size() + source.size() + type.size() + body_size + 64);
  AppendBytes(out, id);
  out += kPartial;
  out += kSecond;
  AppendBytes(out, source);
  // In order: no destination, timeoutInMilli, errorCode or errorDescription, then the branch
  // marker for type, whose string follows.
  out.append({kNull, kNull, kNull, kNull, kSecond});
  AppendBytes(out, type);
  out += kSecond;
  AppendLong(out, static_cast<int64_t>(body_size));
  for (const std::string_view piece : body) out.append(piece);
  return out;
}

// ---- RecordBuilder

Error ErrorList(const std::vector<Error>& errors) {
  std::vector<std::string> texts;
  for (const Error& e : errors) texts.push_back(e.text());
  return Error(fmt::format("{} errors: [{}]", errors.size(), fmt::join(texts, " ")));
}

// An unknown type is held back as an error until Build; the builder then has no record and Set
// does nothing.
RecordBuilder NewRecordBuilder(std::string_view type) {
  RecordBuilder builder;
  auto record = NewRecord(type);
  if (record) {
    builder.record_ = std::move(*record);
  } else {
    builder.errors_.push_back(record.error());
  }
  return builder;
}

// Returns a copy, so the builder keeps its record and can be changed and built again.
Result<Record> RecordBuilder::Build() const {
  if (!errors_.empty()) return Fail(ErrorList(errors_));
  return *record_;
}

RecordBuilder& RecordBuilder::Set(std::string_view name, const Value& value) {
  if (!record_) return *this;
  if (auto set = record_->Set(name, value); !set) {
    LOG_ERRORF("Failed to write {} = {}, err: {}", name, ToText(value), set.error());
    errors_.push_back(set.error());
  }
  return *this;
}

// Does not stop at the first bad field, so Build reports all of them together.
RecordBuilder& RecordBuilder::SetAll(const Hash& fields) {
  for (const auto& [name, value] : fields) Set(name, value);
  return *this;
}

// ---- RecordReader

std::optional<Error> RecordReader::Errors() const {
  if (errors_.empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Error& e : errors_) texts.push_back(e.text());
  return Error(fmt::format("Decoding errors: [{}]", fmt::join(texts, " ")));
}

// The shared first step of the getters. Empty means the lookup failed and was recorded; a field
// that exists without a value comes back as a null Value, not as an error.
std::optional<Value> RecordReader::Read(std::string_view name) {
  auto value = record_.Get(name);
  if (!value) {
    LOG_ERRORF("Unable to read {} in {}: {}", name, ToText(record_), value.error());
    errors_.push_back(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

template <class T>
T RecordReader::Typed(std::string_view name, T zero) {
  const auto value = Read(name);
  if (!value || value->IsNull()) return zero;
  if (const T* v = value->As<T>()) return *v;
  const Error mismatch(fmt::format("field {} is not of the type read", name));
  LOG_ERRORF("Unable to read {} in {}: {}", name, ToText(record_), mismatch);
  errors_.push_back(mismatch);
  return zero;
}

Value RecordReader::Get(std::string_view name) { return Read(name).value_or(Value()); }

// The default also stands in for a field that could not be read, so it alone does not show that
// the field was null.
bool RecordReader::GetBool(std::string_view name, bool default_value) { return Typed<bool>(name, default_value); }

Bytes RecordReader::GetByteArray(std::string_view name) { return Typed<Bytes>(name, {}); }

std::string RecordReader::GetEnumValue(std::string_view name) { return Typed<EnumSymbol>(name, {}).symbol; }

// Accepts either integer width, where GetInt32 and GetInt64 record a mismatch for the other one. A
// value of any other type gives 0 without an error.
int64_t RecordReader::GetInt(std::string_view name) {
  const auto value = Read(name);
  if (value && value->Is<int32_t>()) return *value->As<int32_t>();
  if (value && value->Is<int64_t>()) return *value->As<int64_t>();
  return 0;
}

int32_t RecordReader::GetInt32(std::string_view name) { return Typed<int32_t>(name, 0); }

int64_t RecordReader::GetInt64(std::string_view name) { return Typed<int64_t>(name, 0); }

std::string RecordReader::GetString(std::string_view name) { return Typed<std::string>(name, {}); }

std::map<std::string, std::string> RecordReader::GetMapOfString(std::string_view name) {
  std::map<std::string, std::string> out;
  // Entries whose value is not a string are skipped without an error, so the result can be smaller
  // than the stored map.
  for (const auto& [key, value] : Typed<Value::Map>(name, {})) {
    if (const auto* s = value.As<std::string>()) out.emplace(key, *s);
  }
  return out;
}

std::optional<Record> RecordReader::GetRecord(std::string_view name) {
  const auto value = Read(name);
  // A null field and a value that is not a record both give an empty result with no error
  // recorded; only a failed lookup is.
  if (!value || value->AsRecord() == nullptr) return std::nullopt;
  return *value->AsRecord();
}

// All or nothing: one item that is not a record discards those already collected. A null field is
// treated as not being an array, unlike in GetSliceOfString, where it simply gives an empty list.
std::vector<Record> RecordReader::GetSliceOfRecords(std::string_view name) {
  const auto value = Read(name);
  if (!value) return {};
  const auto* items = value->As<Value::Array>();
  if (items == nullptr) {
    LOG_ERRORF("Unable to decode {} in {}: {}", name, ToText(record_), "not an array");
    errors_.emplace_back();
    return {};
  }
  std::vector<Record> out;
  for (const Value& item : *items) {
    if (item.AsRecord() == nullptr) {
      LOG_ERRORF("Unable to decode record {} in {}: {}", name, ToText(record_), "not a record");
      errors_.emplace_back();
      return {};
    }
    out.push_back(*item.AsRecord());
  }
  return out;
}

std::vector<std::string> RecordReader::GetSliceOfString(std::string_view name) {
  std::vector<std::string> out;
  // Items that are not strings are dropped, so positions in the result may not match those in the
  // array.
  for (const Value& item : Typed<Value::Array>(name, {})) {
    if (const auto* s = item.As<std::string>()) out.push_back(*s);
  }
  return out;
}

}  // namespace agent::avro
