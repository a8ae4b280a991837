/*
 * Copies what is needed of an avro-c record schema into C++ fields and checks program values
 * against schemas. RecordType reads the names and field schemas once, into vectors that share one
 * index. Fit walks a value and its schema together, calling itself for array items, map entries
 * and union branches, and returns the value in the form the schema holds or an error naming the
 * schema. Links are resolved both when a RecordType is made and on entry to Fit, so the type
 * switch sees the schema behind a link.
 */
#include "avro/record_type.hpp"

#include <limits>

namespace agent::avro {

// Loops because a link's target may itself be a link. The result is borrowed: no reference is
// taken, so it is valid only while the schema that owns it lives.
avro_schema_t Resolve(avro_schema_t schema) {
  while (is_avro_link(schema)) schema = avro_schema_link_target(schema);
  return schema;
}

std::string SchemaFullName(avro_schema_t schema) {
  // Only named schemas have a name (asking another one would set avro-c's error text).
  if (!is_avro_record(schema) && !is_avro_enum(schema) && !is_avro_fixed(schema)) return avro_schema_type_name(schema);
  const char* space = avro_schema_namespace(schema);
  const char* name = avro_schema_name(schema);
  if (name == nullptr) return avro_schema_type_name(schema);
  // An empty namespace counts as none, so a record "Point" gives "Point" and not ".Point".
  if (space == nullptr || *space == '\0') return name;
  return fmt::format("{}.{}", space, name);
}

RecordType::RecordType(avro_schema_t s) : schema(avro_schema_incref(s)), full_name(SchemaFullName(s)) {
  const size_t n = avro_schema_record_size(schema);
  for (size_t i = 0; i < n; ++i) {
    field_names.emplace_back(avro_schema_record_field_name(schema, static_cast<int>(i)));
    // These pointers take no reference of their own; they rely on the one held on the record
    // schema until the destructor releases it.
    field_schemas.push_back(Resolve(avro_schema_record_field_get_by_index(schema, static_cast<int>(i))));
  }
  defaults.resize(n);
}

RecordType::~RecordType() { avro_schema_decref(schema); }

int RecordType::Index(std::string_view name) const {
  for (size_t i = 0; i < field_names.size(); ++i) {
    if (field_names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

Error Mismatch(avro_schema_t schema, std::string_view want) {
  return Error(fmt::format("value for {} must be {}", SchemaFullName(schema), want));
}

// Whether an integer fits the 32-bit range.
bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

Result<Value> Fit(avro_schema_t schema, Value value) {
  schema = Resolve(schema);
  switch (avro_typeof(schema)) {
    case AVRO_NULL:
      if (value.IsNull()) return value;
      return Fail(Mismatch(schema, "null"));
    case AVRO_BOOLEAN:
      if (value.Is<bool>()) return value;
      return Fail(Mismatch(schema, "a boolean"));
    case AVRO_INT32:
      if (value.Is<int32_t>()) return value;
      // 2147483647 held as a 64-bit integer becomes an int32; 2147483648 is refused rather than
      // wrapped.
      if (const auto* v = value.As<int64_t>(); v != nullptr && FitsInt32(*v)) return Value(static_cast<int32_t>(*v));
      return Fail(Mismatch(schema, "a 32-bit integer"));
    case AVRO_INT64:
      if (value.Is<int64_t>()) return value;
      if (const auto* v = value.As<int32_t>()) return Value(int64_t{*v});
      return Fail(Mismatch(schema, "an integer"));
    case AVRO_FLOAT:
      if (value.Is<float>()) return value;
      // Unlike the integer case there is no check for loss: a double 0.1 is accepted and rounded
      // to float precision.
      if (const auto* v = value.As<double>()) return Value(static_cast<float>(*v));
      return Fail(Mismatch(schema, "a number"));
    case AVRO_DOUBLE:
      if (value.Is<double>()) return value;
      if (const auto* v = value.As<float>()) return Value(double{*v});
      return Fail(Mismatch(schema, "a number"));
    case AVRO_STRING:
      if (value.Is<std::string>()) return value;
      return Fail(Mismatch(schema, "a string"));
    case AVRO_BYTES:
      if (value.Is<Bytes>()) return value;
      return Fail(Mismatch(schema, "bytes"));
    case AVRO_FIXED:
      if (const auto* v = value.As<Bytes>();
          v != nullptr && static_cast<int64_t>(v->size()) == avro_schema_fixed_size(schema)) {
        return value;
      }
      return Fail(Mismatch(schema, fmt::format("{} bytes", avro_schema_fixed_size(schema))));
    case AVRO_ENUM: {
      const std::string* symbol = value.As<std::string>();
      if (const auto* e = value.As<EnumSymbol>()) symbol = &e->symbol;
      if (symbol == nullptr) return Fail(Mismatch(schema, "a symbol"));
      // Looked up by index: a lookup by name of an unknown symbol would set avro-c's error text.
      for (int i = 0, n = avro_schema_enum_number_of_symbols(schema); i < n; ++i) {
        if (*symbol == avro_schema_enum_get(schema, i)) return Value::Enum(*symbol);
      }
      return Fail(fmt::format("unknown symbol {} of enum {}", *symbol, SchemaFullName(schema)));
    }
    case AVRO_RECORD:
      // Only the full name is compared; the record's fields are not checked again here.
      if (const Record* r = value.AsRecord(); r != nullptr && r->FullName() == SchemaFullName(schema)) return value;
      return Fail(Mismatch(schema, fmt::format("a record {}", SchemaFullName(schema))));
    case AVRO_ARRAY: {
      const auto* items = value.As<Value::Array>();
      if (items == nullptr) return Fail(Mismatch(schema, "an array"));
      // Built anew because items may change type on the way, such as int32 items in an array of
      // longs. The first item that does not fit ends the work with its own error; an empty array
      // fits.
      Value::Array out;
      for (const Value& item : *items) {
        auto fitted = Fit(avro_schema_array_items(schema), item);
        if (!fitted) return fitted;
        out.push_back(std::move(*fitted));
      }
      return Value(std::move(out));
    }
    case AVRO_MAP: {
      const auto* entries = value.As<Value::Map>();
      if (entries == nullptr) return Fail(Mismatch(schema, "a map"));
      Value::Map out;
      for (const auto& [key, item] : *entries) {
        auto fitted = Fit(avro_schema_map_values(schema), item);
        if (!fitted) return fitted;
        out.emplace(key, std::move(*fitted));
      }
      return Value(std::move(out));
    }
    case AVRO_UNION: {
      // The first branch the value fits; no value fits the null branch.
      const size_t n = avro_schema_union_size(schema);
      // Branch order decides: with branches null, int, long, a 64-bit 5 fails null and is returned
      // as an int32, while 3000000000 does not fit int and stays a long.
      for (size_t i = 0; i < n; ++i) {
        auto fitted = Fit(avro_schema_union_branch(schema, static_cast<int>(i)), value);
        if (fitted) return fitted;
      }
      return Fail(Mismatch(schema, "a value of one of the union's branches"));
    }
    default:
      return Fail(Mismatch(schema, "a supported value"));
  }
}

}  // namespace agent::avro
