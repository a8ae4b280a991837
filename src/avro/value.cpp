/*
 * Implements the record model: building, reading, setting, comparing and printing records and
 * values. A Record pairs a shared, constant RecordType with a vector of values in the same field
 * order, so the index that the type gives for a name also finds the value. Set passes new values
 * through Fit before storing them. The text functions at the end call each other to walk nested
 * records, arrays and maps.
 */
#include "avro/value.hpp"

#include <algorithm>

#include "avro/record_type.hpp"

namespace agent::avro {

// The nested record is held through a pointer to const, so copies of a Value share it. To change
// it, copy the record out, call Set on the copy and store that back.
Value::Value(Record v) : v_(std::make_shared<const Record>(std::move(v))) {}

const Record* Value::AsRecord() const {
  const auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

// The variant's own comparison would compare nested records by pointer, so records are compared by
// content first. Arrays and maps reach this operator again for their items. Other values must hold
// the same type: int32_t 7 does not equal int64_t 7.
bool Value::operator==(const Value& other) const {
  const Record* a = AsRecord();
  const Record* b = other.AsRecord();
  if (a != nullptr || b != nullptr) return a != nullptr && b != nullptr && *a == *b;
  return v_ == other.v_;
}

// values_ reads the defaults through type_, not the moved-from parameter; this relies on type_
// being declared before values_.
Record::Record(std::shared_ptr<const RecordType> type) : type_(std::move(type)), values_(type_->defaults) {}

const std::string& Record::FullName() const { return type_->full_name; }

const std::vector<std::string>& Record::FieldNames() const { return type_->field_names; }

bool Record::HasField(std::string_view name) const { return type_->Index(name) >= 0; }

Result<Value> Record::Get(std::string_view name) const {
  const int i = type_->Index(name);
  if (i < 0) return Fail(fmt::format("unknown field {}", name));
  return values_[i];
}

Result<void> Record::Set(std::string_view name, Value value) {
  const int i = type_->Index(name);
  if (i < 0) return Fail(fmt::format("unknown field {}", name));
  // The stored value is the one Fit returns, and a failed fit leaves the old value in place.
  auto fitted = Fit(type_->field_schemas[i], std::move(value));
  if (!fitted) return Fail(fitted.error());
  values_[i] = std::move(*fitted);
  return {};
}

// Compares names rather than type pointers, so records made from two separate RecordType objects
// can still be equal.
bool Record::operator==(const Record& other) const {
  return FullName() == other.FullName() && FieldNames() == other.FieldNames() && values_ == other.values_;
}

namespace {

// Declared ahead because AppendRecord and AppendText call each other.
void AppendText(std::string& out, const Value& value);

// Puts a backslash before quotes and backslashes only: a"b becomes "a\"b".
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendRecord(std::string& out, const Record& record) {
  out.push_back('{');
  for (size_t i = 0; i < record.values().size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendQuoted(out, record.FieldNames()[i]);
    out.push_back(':');
    AppendText(out, record.values()[i]);
  }
  out.push_back('}');
}

void AppendText(std::string& out, const Value& value) {
  std::visit(
      [&out]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, EnumSymbol>) {
          AppendQuoted(out, v.symbol);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Only the size is shown, so three bytes print as "3 bytes", quotes included.
          out += fmt::format("\"{} bytes\"", v.size());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Record>>) {
          AppendRecord(out, *v);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            AppendText(out, v[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            AppendQuoted(out, key);
            out.push_back(':');
            AppendText(out, item);
          }
          out.push_back('}');
        } else {
          // Only the four number types get here; their width is not shown, so a 32-bit and a
          // 64-bit 7 both print as 7.
          out += fmt::format("{}", v);
        }
      },
      value.variant());
}

}  // namespace

std::string ToText(const Record& record) {
  std::string out;
  AppendRecord(out, record);
  return out;
}

std::string ToText(const Value& value) {
  std::string out;
  AppendText(out, value);
  return out;
}

}  // namespace agent::avro
