// The envelope of the stream endpoints ("/files"): a Message reads a decoded or built envelope
// record, a MessageBuilder makes one, a RecordBuilder and a RecordReader make and read body
// records. The envelope's "type" names the body's schema and "body" holds the body's encoding.
//
// Contract for users (the file retrieval and the registry):
//  - NewMessage(bytes) decodes one binary WebSocket message; ToBytes() encodes one.
//  - Builders collect their errors and report them all at Build(); Build never yields a message
//    after a failed step. Without a loaded envelope codec (start-up's schema loading failed) every
//    builder fails at Build() and NewMessage fails: nothing crashes.
//  - Accessors never fail: a field that cannot be read is logged and gives the zero value.
//  - Messages, records and readers are values owned by one task; builders are used once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "avro/value.hpp"
#include "platform/error.hpp"

namespace agent::avro {

// The state of a sequence. The program's values are not the wire's symbol order
// (NONE 0, PARTIAL 1, COMPLETED_SUCCESS 2, COMPLETED_FAILED 3 on the wire).
enum class SequenceState : int32_t { NONE = 0, COMPLETED_SUCCESS = 1, COMPLETED_FAILED = 2, PARTIAL = 3 };

// The symbol of a state ("NONE", ...); an out-of-range value gives "".
std::string_view ToString(SequenceState state);
// The state of a symbol; an unknown symbol gives NONE.
SequenceState SequenceStateFromSymbol(std::string_view symbol);
// JSON form: the symbol in double quotes.
std::string SequenceStateToJson(SequenceState state);
// Reads the JSON form: only a JSON string is accepted (an unknown name gives NONE); otherwise
// "type should be a string; got <raw bytes>".
Result<SequenceState> SequenceStateFromJson(std::string_view json);

// One envelope (the "Message" of the stream endpoints; unrelated to the management message).
class Message {
 public:
  explicit Message(Record record) : record_(std::move(record)) {}

  // The body record decoded with the codec its "type" names; none when there is no body. Errors:
  // "Unknown type <type>: " (no such codec), "Failed to extract message body <reason>".
  Result<std::optional<Record>> Body() const;
  std::string Destination() const;
  std::string ErrorCode() const;
  std::string ErrorDesc() const;  // the field "errorDescription"
  bool IsPartial() const { return State() == SequenceState::PARTIAL; }
  // The envelope record (the "Record" operation).
  const avro::Record& record() const { return record_; }
  std::string SequenceId() const;
  std::string Source() const;
  SequenceState State() const;
  // "{sequenceId: Q, sequenceState: NONE, source: S, type: T, body: ["12 bytes"]}" and so on:
  // empty fields left out. Also what "{}" formats.
  std::string String() const;
  int64_t TimeoutInMilli() const;
  Result<std::string> ToBytes() const;
  std::string Type() const;

 private:
  avro::Record record_;
};

// Decodes one binary WebSocket message with the envelope codec.
Result<Message> NewMessage(std::string_view data);

// Builds one envelope. Every setter returns the builder itself.
class MessageBuilder {
 public:
  // Sets "type" to the record's full name and "body" to its encoding.
  MessageBuilder& Body(const Record& record);
  // Builds the body record of that type from a field map (RecordBuilder and SetAll), then as Body.
  MessageBuilder& BodyFrom(std::string_view type, const Hash& fields);
  // The message, or "Errors in building message: <n> errors: [e1 e2]". A message without a
  // sequence id gets a fresh random UUID.
  Result<Message> Build();
  Result<std::string> BuildBytes();
  MessageBuilder& Completed();
  MessageBuilder& Destination(std::string_view destination);
  // COMPLETED_FAILED; the code and the description are set only when not empty.
  MessageBuilder& Failed(std::string_view code, std::string_view description);
  MessageBuilder& Partial();
  MessageBuilder& SequenceID(std::string_view id);
  MessageBuilder& SetSource(std::string_view source);
  MessageBuilder& TimeoutInMilli(int64_t timeout);

  const std::vector<Error>& errors() const { return errors_; }

 private:
  friend MessageBuilder NewMessageBuilder();
  MessageBuilder() = default;
  void SetField(std::string_view name, Value value);

  std::optional<avro::Record> record_;
  std::vector<Error> errors_;
};

// A builder of a new envelope: fields at their defaults, state NONE. Without an envelope codec it
// logs "ERROR - No Codec for: com.quorlin.avro.Message" and its Build fails.
MessageBuilder NewMessageBuilder();

// A builder of the answer to `request`: COMPLETED_SUCCESS, source = `source`, destination = the
// request's source, sequence id = the request's.
MessageBuilder NewResponse(std::string_view source, const Message& request);

// The Avro binary encoding written directly, for answers sent many times over (the parts of a
// file), where building generic values for each costs more than sending it: a long as a zig-zag
// varint; a string or bytes as their length, then their bytes.
void AppendLong(std::string& out, int64_t value);
void AppendBytes(std::string& out, std::string_view bytes);

// The bytes of a PARTIAL envelope from `source` with `body` (the pieces one after another), already
// encoded with the schema `type` names, and no destination: the bytes that MessageBuilder gives for
// Partial().Body(<that record>).SetSource(source).SequenceID(id), without a fresh sequence id
// when `sequence_id` is none. Without a codec for the envelope or for `type` it fails as Build
// would ("Errors in building message: 1 errors: [...]").
Result<std::string> EncodePartial(std::optional<std::string_view> sequence_id, std::string_view source,
                                  std::string_view type, std::span<const std::string_view> body);
inline Result<std::string> EncodePartial(std::optional<std::string_view> sequence_id, std::string_view source,
                                         std::string_view type, std::string_view body) {
  return EncodePartial(sequence_id, source, type, std::span<const std::string_view>(&body, 1));
}

// Builds one body record.
class RecordBuilder {
 public:
  // The record, or "<n> errors: [e1 e2]".
  Result<Record> Build() const;
  // A failure (unknown field, value not fitting) is logged "Failed to write <name> = <value>, err:
  // <error>" and listed. Without a record (unknown type) nothing happens.
  RecordBuilder& Set(std::string_view name, const Value& value);
  RecordBuilder& SetAll(const Hash& fields);

 private:
  friend RecordBuilder NewRecordBuilder(std::string_view type);
  RecordBuilder() = default;

  std::optional<avro::Record> record_;
  std::vector<Error> errors_;
};

// A builder of a new record of that type; an unknown type lists "Schema not found for <type>".
RecordBuilder NewRecordBuilder(std::string_view type);

// Typed getters over a record. A field the record lacks is logged "Unable to read <name> in
// <record>: <error>", listed, and gives the zero value (GetBool: the default); a field without a
// value gives the zero value (GetBool: the default) and lists nothing. A getter whose type does
// not match the field's value gives the zero value too, listing the mismatch.
class RecordReader {
 public:
  explicit RecordReader(avro::Record record) : record_(std::move(record)) {}

  // None when nothing was listed, else "Decoding errors: [e1 e2]".
  std::optional<Error> Errors() const;
  Value Get(std::string_view name);
  bool GetBool(std::string_view name, bool default_value);
  Bytes GetByteArray(std::string_view name);
  std::string GetEnumValue(std::string_view name);
  int64_t GetInt(std::string_view name);
  int32_t GetInt32(std::string_view name);
  int64_t GetInt64(std::string_view name);
  std::map<std::string, std::string> GetMapOfString(std::string_view name);
  // None for a value that is not a record (null included), without listing.
  std::optional<avro::Record> GetRecord(std::string_view name);
  std::vector<avro::Record> GetSliceOfRecords(std::string_view name);
  std::vector<std::string> GetSliceOfString(std::string_view name);
  std::string GetString(std::string_view name);
  bool Has(std::string_view name) const { return record_.HasField(name); }
  bool HasErrors() const { return !errors_.empty(); }
  // The envelope record (the "Record" operation).
  const avro::Record& record() const { return record_; }

 private:
  // The field's value; nullopt (logged and listed) when the record lacks the field.
  std::optional<Value> Read(std::string_view name);
  template <class T>
  T Typed(std::string_view name, T zero);

  avro::Record record_;
  std::vector<Error> errors_;
};

// "<n> errors: [e1 e2]"
Error ErrorList(const std::vector<Error>& errors);

}  // namespace agent::avro

template <>
struct fmt::formatter<agent::avro::Message> : fmt::formatter<std::string_view> {
  auto format(const agent::avro::Message& m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.String(), ctx);
  }
};
