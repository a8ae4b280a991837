// The record model of the stream messages: a Record is one Avro record datum of a loaded schema,
// its fields held as Values. Records are plain values: copy them, keep them, hand them to other
// threads; nothing in them refers to a codec's mutable state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace agent::avro {

using Bytes = std::vector<uint8_t>;

class Record;

// An enum value, held as its symbol.
struct EnumSymbol {
  std::string symbol;
  bool operator==(const EnumSymbol&) const = default;
};

// One Avro value. "No value" (null, or a field never set) is the empty state. A union of null and
// T holds either no value or the T value. int is int32_t, long is int64_t, bytes is Bytes.
//
// Build values from C++ values directly: Value("text"), Value(std::string), Value(Bytes{...}),
// Value(true), Value(int32_t{7}), Value(int64_t{7}), Value(nullptr); Value::Enum("SYMBOL") for an
// enum (a plain string set on an enum field works too).
class Value {
 public:
  using Array = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  using Variant = std::variant<std::monostate, bool, int32_t, int64_t, float, double, std::string, Bytes, EnumSymbol,
                               std::shared_ptr<const Record>, Array, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(EnumSymbol v) : v_(std::move(v)) {}
  Value(Record v);
  Value(Array v) : v_(std::move(v)) {}
  Value(Map v) : v_(std::move(v)) {}

  static Value Enum(std::string symbol) { return Value(EnumSymbol{std::move(symbol)}); }
  static Value FromBytes(std::string_view data) { return Value(Bytes(data.begin(), data.end())); }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const { return std::holds_alternative<T>(v_); }
  // The held T, or nullptr when the value holds something else.
  template <class T>
  const T* As() const { return std::get_if<T>(&v_); }
  // The nested record, or nullptr.
  const Record* AsRecord() const;

  const Variant& variant() const { return v_; }
  bool operator==(const Value& other) const;

 private:
  Variant v_;
};

// A field map: field name to value, the way callers give a body record's fields.
using Hash = std::map<std::string, Value>;

// The schema of one record type (internal to the codec; opaque here).
struct RecordType;

// One record datum. Made by NewRecordBuilder (every field at its schema default, fields without a
// default holding no value) or by decoding.
class Record {
 public:
  explicit Record(std::shared_ptr<const RecordType> type);

  // The schema's full name, "namespace.name".
  const std::string& FullName() const;
  // The field names in schema order.
  const std::vector<std::string>& FieldNames() const;
  bool HasField(std::string_view name) const;
  // The field's value (empty for no value), or an error "unknown field <name>".
  Result<Value> Get(std::string_view name) const;
  // Sets a field. Fails for an unknown field and for a value that does not fit the field's type
  // ("unknown field ...", "value for <name> must be <type>", "unknown symbol ... of enum ...").
  // A 32-bit integer fits a long field, a 64-bit one an int field when it is in range.
  Result<void> Set(std::string_view name, Value value);

  const std::shared_ptr<const RecordType>& type() const { return type_; }
  const std::vector<Value>& values() const { return values_; }
  bool operator==(const Record& other) const;

 private:
  std::shared_ptr<const RecordType> type_;
  std::vector<Value> values_;
};

// Compact JSON-like text of a record, for log lines: {"name":value,...}; bytes as their length.
std::string ToText(const Record& record);
std::string ToText(const Value& value);

}  // namespace agent::avro

template <>
struct fmt::formatter<agent::avro::Record> : fmt::formatter<std::string_view> {
  auto format(const agent::avro::Record& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(agent::avro::ToText(r), ctx);
  }
};
