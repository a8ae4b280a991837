// Internal to the component: the schema of one record type, as avro-c gives it, and the checks of
// values against schemas. Users of the component never see avro-c.
//
// avro-c keeps the text of its last error in one process-wide buffer (Debian builds it without
// thread-local storage), so every avro-c call that may fail runs under the codec's lock (codec.cpp);
// what is here calls only functions that cannot fail for the arguments given.
#pragma once

#include <avro.h>

#include <string>
#include <string_view>
#include <vector>

#include "avro/value.hpp"

namespace agent::avro {

struct RecordType {
  // Takes a reference to `schema` (a record schema) for as long as it lives.
  explicit RecordType(avro_schema_t schema);
  ~RecordType();
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  // The field's index, -1 when the record has no such field.
  int Index(std::string_view name) const;

  avro_schema_t schema;
  std::string full_name;
  std::vector<std::string> field_names;
  std::vector<avro_schema_t> field_schemas;  // links resolved
  std::vector<Value> defaults;               // one per field; empty: no value
};

// The schema a link refers to (any other schema as it is).
avro_schema_t Resolve(avro_schema_t schema);
// "namespace.name" of a named schema ("name" without a namespace).
std::string SchemaFullName(avro_schema_t schema);
// The value as the schema holds it (an int32 widened for a long, a symbol string made an enum
// value...), or why it does not fit: "value for <schema type> must be ...".
Result<Value> Fit(avro_schema_t schema, Value value);

}  // namespace agent::avro
