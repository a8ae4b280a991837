// The codec table over avro-c: schema texts are named and resolved here, avro-c parses them and
// does the binary encoding of generic values, and records are converted to and from those values.
#include "avro/codec.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "avro/record_type.hpp"
#include "avro/schemas.hpp"

namespace agent::avro {
namespace {

// What avro-c allocates while one datum is decoded on this thread. A length read from the wire is
// allocated before the bytes behind it are checked, so a short hostile message could ask for
// gigabytes: a single allocation above the limit is refused. And avro-c leaves some of what it
// allocated behind when a datum turns out short: whatever is still live once the half-read value
// is dropped is freed here.
struct DecodeScope {
  // Bounds each single request to the allocator, not the sum of them; DecodeRecord sets it from
  // the message's length.
  size_t limit;
  // Addresses handed out during this decode and not freed since. Blocks made before the scope
  // began are not in it.
  std::unordered_set<void*> live;
};
// Non-null only while DecodeRecord reads a datum and, on failure, drops it. At other times
// Allocate works as plain realloc and free.
thread_local DecodeScope* t_decode = nullptr;

// avro-c uses this one function to allocate (null `ptr`), resize and free (zero `size`). The
// unnamed parameters are the user data and the old size, neither of which is needed here.
void* Allocate(void*, void* ptr, size_t, size_t size) {
  DecodeScope* scope = t_decode;
  // The old address leaves the set first, because realloc may move the block; the address it
  // returns is added below. For a block from before the scope the erase does nothing.
  if (scope != nullptr && ptr != nullptr) scope->live.erase(ptr);
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (scope != nullptr && size > scope->limit) return nullptr;
  void* p = std::realloc(ptr, size);
  if (scope != nullptr && p != nullptr) {
    try {
      // Growing the set can itself run out of memory. The exception is turned into a null result
      // because it must not travel through avro-c's C frames.
      scope->live.insert(p);
    } catch (const std::bad_alloc&) {
      std::free(p);
      return nullptr;
    }
  }
  return p;
}

void UseBoundedAllocator() {
  // The allocator is process-wide in avro-c, so repeated calls of Initialize install it once.
  static std::once_flag once;
  std::call_once(once, [] { avro_set_allocator(&Allocate, nullptr); });
}

// Copies the text, so the result stays valid after the avro lock is released and later calls
// overwrite the buffer. A null or empty text becomes a fixed one, so an error is never blank.
std::string AvroError() {
  const char* text = avro_strerror();
  return text != nullptr && *text != '\0' ? text : "avro error";
}

// The codec of one record type: avro-c's schema and generic class, and the record types of every
// record the schema holds (nested ones included).
struct Codec {
  // Takes over one reference to the schema and one to the class, and the destructor gives both
  // back. Whoever builds a Codec must not release them afterwards.
  Codec(avro_schema_t s, avro_value_iface_t* i) : schema(s), iface(i) {}
  ~Codec() {
    avro_value_iface_decref(iface);
    avro_schema_decref(schema);
  }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  avro_schema_t schema;
  avro_value_iface_t* iface;
  // Keyed by the schema node's address after Resolve, which is how Take finds the type of a nested
  // record. The keys are valid only as long as `schema` is held.
  std::map<avro_schema_t, std::shared_ptr<RecordType>> types;
};

// Held around every avro-c call that may fail and the reading of its error text, which avro-c
// keeps in one process-wide buffer. Encoding and decoding are short (a message is at most a few
// KiB), so one lock costs little.
std::mutex g_avro_mutex;

// Collects the record types reachable from `schema`.
void CollectTypes(Codec& codec, avro_schema_t schema) {
  schema = Resolve(schema);
  switch (avro_typeof(schema)) {
    case AVRO_RECORD: {
      if (codec.types.contains(schema)) return;
      auto type = std::make_shared<RecordType>(schema);
      // Entered before its fields are visited: a record that contains itself meets the `contains`
      // check above on the second visit, and the recursion ends.
      codec.types.emplace(schema, type);
      for (avro_schema_t field : type->field_schemas) CollectTypes(codec, field);
      return;
    }
    case AVRO_ARRAY:
      return CollectTypes(codec, avro_schema_array_items(schema));
    case AVRO_MAP:
      return CollectTypes(codec, avro_schema_map_values(schema));
    case AVRO_UNION:
      for (size_t i = 0; i < avro_schema_union_size(schema); ++i) {
        CollectTypes(codec, avro_schema_union_branch(schema, static_cast<int>(i)));
      }
      return;
    default:
      return;
  }
}

// A schema default (JSON) as a value; defaults that are arrays or objects are not applied.
Value DefaultValue(const nlohmann::json& json) {
  if (json.is_boolean()) return json.get<bool>();
  // Every JSON integer starts as an int64_t, and Fit then brings it to the field's own type. A
  // default of 5 for an int field thus ends as an int32_t.
  if (json.is_number_integer()) return json.get<int64_t>();
  if (json.is_number_float()) return json.get<double>();
  if (json.is_string()) return json.get<std::string>();
  // A JSON null ends here too, as the null value, which is what a union with null as its first
  // branch needs.
  return {};
}

// Fills the top-level record type's defaults from the schema text's "default" members.
void ApplyDefaults(RecordType& type, const nlohmann::json& schema) {
  const auto fields = schema.find("fields");
  if (fields == schema.end() || !fields->is_array()) return;
  for (const auto& field : *fields) {
    if (!field.is_object() || !field.contains("default") || !field.contains("name")) continue;
    const auto& name = field["name"];
    // A negative index stands for a name that is not text or that the record type does not know;
    // such a field is passed over.
    const int i = name.is_string() ? type.Index(name.get<std::string>()) : -1;
    if (i < 0) continue;
    avro_schema_t field_schema = type.field_schemas[i];
    // A union's default is of its first branch.
    if (is_avro_union(field_schema)) field_schema = avro_schema_union_branch(field_schema, 0);
    // A default that does not fit its field is dropped without an error, and the entry in
    // `defaults` stays as it was.
    if (auto v = Fit(field_schema, DefaultValue(field["default"]))) type.defaults[i] = std::move(*v);
  }
}

// Guards g_codecs alone. Lookups share it; adding and clearing take it exclusively. No function
// here holds it together with g_avro_mutex, so the two locks have no order to respect.
std::shared_mutex g_table_mutex;
// By full name, namespace included. The transparent comparison lets a string_view be looked up
// without building a string.
std::map<std::string, std::shared_ptr<Codec>, std::less<>> g_codecs;

// The shared_ptr given back keeps the codec alive after the lock is released, even if the table
// entry is replaced or cleared meanwhile.
std::shared_ptr<Codec> FindCodec(std::string_view full_name) {
  std::shared_lock lock(g_table_mutex);
  const auto it = g_codecs.find(full_name);
  return it != g_codecs.end() ? it->second : nullptr;
}

// Parses one fully expanded schema text and puts its codec into the table. `json` is the same text
// already parsed, needed for the defaults. On failure the table is left as it was.
Result<void> BuildCodec(const std::string& full_name, const std::string& text, const nlohmann::json& json) {
  std::unique_lock avro_lock(g_avro_mutex);
  avro_schema_t schema = nullptr;
  if (avro_schema_from_json_length(text.data(), text.size(), &schema) != 0) {
    return Fail(fmt::format("Failed to parse schema {}: {}", full_name, AvroError()));
  }
  if (!is_avro_record(schema)) {
    // Until a Codec owns it, the schema has to be released by hand on each early return.
    avro_schema_decref(schema);
    return Fail(fmt::format("Schema {} is not a record", full_name));
  }
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  if (iface == nullptr) {
    avro_schema_decref(schema);
    return Fail(fmt::format("Failed to make codec for {}: {}", full_name, AvroError()));
  }
  auto codec = std::make_shared<Codec>(schema, iface);
  CollectTypes(*codec, schema);
  // The root was shown to be a record above, so CollectTypes has entered it. Defaults are filled
  // in before the codec is published, while no other thread can see the type.
  ApplyDefaults(*codec->types.at(schema), json);
  avro_lock.unlock();
  std::unique_lock lock(g_table_mutex);
  // A codec already under this name is replaced; callers that hold the old one finish with it.
  g_codecs[full_name] = std::move(codec);
  return {};
}

// Writes a value of `schema` into an avro-c value.
Result<void> Put(avro_value_t* out, avro_schema_t schema, const Value& value, std::string_view field);

// Walks the fields in schema order and fetches each value by name, so the encoded order comes from
// the schema and not from the record.
Result<void> PutRecord(avro_value_t* out, avro_schema_t schema, const Record& record) {
  const size_t n = avro_schema_record_size(schema);
  for (size_t i = 0; i < n; ++i) {
    const char* name = avro_schema_record_field_name(schema, static_cast<int>(i));
    avro_value_t child;
    if (avro_value_get_by_index(out, i, &child, nullptr) != 0) return Fail(AvroError());
    // A field the record does not give is passed on as null: Put accepts that where the schema
    // allows null and otherwise reports that the field has no value.
    auto value = record.Get(name);
    auto put = Put(&child, avro_schema_record_field_get_by_index(schema, static_cast<int>(i)),
                   value ? *value : Value(), name);
    if (!put) return put;
  }
  return {};
}

// Converts the value to the schema's kind, then stores it, calling itself for nested values.
// `field` serves only the error texts; items of arrays and maps report the name of the field that
// holds them.
Result<void> Put(avro_value_t* out, avro_schema_t schema, const Value& value, std::string_view field) {
  schema = Resolve(schema);
  // The unchecked dereferences of `As` in the cases below rest on this: once Fit has succeeded,
  // the value has the kind the schema asks for.
  auto fitted = Fit(schema, value);
  if (!fitted) {
    if (value.IsNull()) return Fail(fmt::format("field {} has no value", field));
    return Fail(fmt::format("field {}: {}", field, fitted.error().text()));
  }
  const Value& v = *fitted;
  int rc = 0;
  switch (avro_typeof(schema)) {
    case AVRO_NULL:
      rc = avro_value_set_null(out);
      break;
    case AVRO_BOOLEAN:
      rc = avro_value_set_boolean(out, *v.As<bool>() ? 1 : 0);
      break;
    case AVRO_INT32:
      rc = avro_value_set_int(out, *v.As<int32_t>());
      break;
    case AVRO_INT64:
      rc = avro_value_set_long(out, *v.As<int64_t>());
      break;
    case AVRO_FLOAT:
      rc = avro_value_set_float(out, *v.As<float>());
      break;
    case AVRO_DOUBLE:
      rc = avro_value_set_double(out, *v.As<double>());
      break;
    case AVRO_STRING: {
      // avro-c's string sizes count the terminating zero.
      const std::string& s = *v.As<std::string>();
      rc = avro_value_set_string_len(out, s.c_str(), s.size() + 1);
      break;
    }
    case AVRO_BYTES:
    case AVRO_FIXED: {
      // An empty vector may have a null data pointer, so a real address is passed along with the
      // zero size.
      static char empty = 0;
      const Bytes& b = *v.As<Bytes>();
      void* data = b.empty() ? static_cast<void*>(&empty) : const_cast<uint8_t*>(b.data());
      rc = is_avro_bytes(schema) ? avro_value_set_bytes(out, data, b.size()) : avro_value_set_fixed(out, data, b.size());
      break;
    }
    case AVRO_ENUM:
      rc = avro_value_set_enum(out, avro_schema_enum_get_by_name(schema, v.As<EnumSymbol>()->symbol.c_str()));
      break;
    case AVRO_RECORD:
      return PutRecord(out, schema, *v.AsRecord());
    case AVRO_ARRAY:
      // Each item is appended first and then filled in place. An error midway leaves a partly
      // filled value, which RecordToBytes discards whole.
      for (const Value& item : *v.As<Value::Array>()) {
        avro_value_t child;
        if (avro_value_append(out, &child, nullptr) != 0) return Fail(AvroError());
        auto put = Put(&child, avro_schema_array_items(schema), item, field);
        if (!put) return put;
      }
      break;
    case AVRO_MAP:
      for (const auto& [key, item] : *v.As<Value::Map>()) {
        avro_value_t child;
        if (avro_value_add(out, key.c_str(), &child, nullptr, nullptr) != 0) return Fail(AvroError());
        auto put = Put(&child, avro_schema_map_values(schema), item, field);
        if (!put) return put;
      }
      break;
    case AVRO_UNION: {
      const size_t n = avro_schema_union_size(schema);
      // The first branch that fits wins, so the schema's order decides when several would do. With
      // the branches null and string, a null value is written as branch 0.
      for (size_t i = 0; i < n; ++i) {
        avro_schema_t branch_schema = avro_schema_union_branch(schema, static_cast<int>(i));
        if (!Fit(branch_schema, v)) continue;
        avro_value_t branch;
        if (avro_value_set_branch(out, static_cast<int>(i), &branch) != 0) return Fail(AvroError());
        return Put(&branch, branch_schema, v, field);
      }
      return Fail(fmt::format("field {}: no branch fits", field));
    }
    default:
      return Fail(fmt::format("field {}: unsupported type", field));
  }
  // Reports the setters' failures in one place. Arrays and maps return their errors themselves and
  // arrive here with `rc` still 0.
  if (rc != 0) return Fail(fmt::format("field {}: {}", field, AvroError()));
  return {};
}

// Reads a value of `schema` out of an avro-c value.
Result<Value> Take(const Codec& codec, const avro_value_t* in, avro_schema_t schema) {
  // Resolved as in CollectTypes, so that a record's address matches its key in `codec.types`. In
  // the cases below, `break` means an avro-c getter failed and leads to the shared error return at
  // the end.
  schema = Resolve(schema);
  switch (avro_typeof(schema)) {
    case AVRO_NULL:
      return Value();
    case AVRO_BOOLEAN: {
      int v = 0;
      if (avro_value_get_boolean(in, &v) != 0) break;
      return Value(v != 0);
    }
    case AVRO_INT32: {
      int32_t v = 0;
      if (avro_value_get_int(in, &v) != 0) break;
      return Value(v);
    }
    case AVRO_INT64: {
      int64_t v = 0;
      if (avro_value_get_long(in, &v) != 0) break;
      return Value(v);
    }
    case AVRO_FLOAT: {
      float v = 0;
      if (avro_value_get_float(in, &v) != 0) break;
      return Value(v);
    }
    case AVRO_DOUBLE: {
      double v = 0;
      if (avro_value_get_double(in, &v) != 0) break;
      return Value(v);
    }
    case AVRO_STRING: {
      const char* s = nullptr;
      size_t size = 0;
      if (avro_value_get_string(in, &s, &size) != 0) break;
      // The size includes the terminating zero: "ab" comes back with size 3 and 2 characters are
      // copied. The check for 0 keeps the subtraction from wrapping round.
      return Value(std::string(s != nullptr ? s : "", size > 0 ? size - 1 : 0));
    }
    case AVRO_BYTES:
    case AVRO_FIXED: {
      const void* data = nullptr;
      size_t size = 0;
      const int rc = is_avro_bytes(schema) ? avro_value_get_bytes(in, &data, &size)
                                           : avro_value_get_fixed(in, &data, &size);
      if (rc != 0) break;
      const auto* p = static_cast<const uint8_t*>(data);
      // The bytes are copied, since `data` points into the avro-c value, which DecodeRecord frees
      // on return.
      return Value(p != nullptr ? Bytes(p, p + size) : Bytes());
    }
    case AVRO_ENUM: {
      int index = 0;
      if (avro_value_get_enum(in, &index) != 0) break;
      const char* symbol = avro_schema_enum_get(schema, index);
      if (symbol == nullptr) return Fail(fmt::format("enum index {} out of range", index));
      return Value::Enum(symbol);
    }
    case AVRO_RECORD: {
      const auto it = codec.types.find(schema);
      if (it == codec.types.end()) return Fail(fmt::format("no record type {}", SchemaFullName(schema)));
      const RecordType& type = *it->second;
      // The record shares ownership of its type, so that type outlives the codec if the table is
      // cleared.
      Record record(it->second);
      for (size_t i = 0; i < type.field_names.size(); ++i) {
        avro_value_t child;
        if (avro_value_get_by_index(in, i, &child, nullptr) != 0) return Fail(AvroError());
        auto v = Take(codec, &child, type.field_schemas[i]);
        if (!v) return v;
        if (auto set = record.Set(type.field_names[i], std::move(*v)); !set) return Fail(set.error());
      }
      return Value(std::move(record));
    }
    case AVRO_ARRAY:
    // Both are read by index through one loop; the key is used only for maps, and just one of the
    // two containers is filled.
    case AVRO_MAP: {
      size_t n = 0;
      if (avro_value_get_size(in, &n) != 0) break;
      const bool is_map = is_avro_map(schema);
      avro_schema_t items = is_map ? avro_schema_map_values(schema) : avro_schema_array_items(schema);
      Value::Array array;
      Value::Map map;
      for (size_t i = 0; i < n; ++i) {
        avro_value_t child;
        const char* key = nullptr;
        if (avro_value_get_by_index(in, i, &child, &key) != 0) return Fail(AvroError());
        auto v = Take(codec, &child, items);
        if (!v) return v;
        if (is_map) {
          map.emplace(key != nullptr ? key : "", std::move(*v));
        } else {
          array.push_back(std::move(*v));
        }
      }
      return is_map ? Value(std::move(map)) : Value(std::move(array));
    }
    case AVRO_UNION: {
      int branch_index = 0;
      avro_value_t branch;
      if (avro_value_get_discriminant(in, &branch_index) != 0 || avro_value_get_current_branch(in, &branch) != 0) {
        break;
      }
      avro_schema_t branch_schema = avro_schema_union_branch(schema, branch_index);
      if (branch_schema == nullptr) return Fail(fmt::format("union branch {} out of range", branch_index));
      // The branch's value is returned bare, without its index. When it is encoded again, Put
      // picks the branch anew by fit.
      return Take(codec, &branch, branch_schema);
    }
    default:
      return Fail(fmt::format("unsupported type {}", avro_schema_type_name(schema)));
  }
  return Fail(AvroError());
}

// An avro-c value of the codec's class, freed when it goes.
class GenericValue {
 public:
  explicit GenericValue(const Codec& codec) : ok_(avro_generic_value_new(codec.iface, &value_) == 0) {}
  ~GenericValue() {
    if (ok_) avro_value_decref(&value_);
  }
  GenericValue(const GenericValue&) = delete;
  GenericValue& operator=(const GenericValue&) = delete;
  bool ok() const { return ok_; }
  avro_value_t* get() { return &value_; }
  // Releases the value early. Clearing `ok_` keeps the destructor from releasing it a second time.
  void Drop() {
    if (ok_) avro_value_decref(&value_);
    ok_ = false;
  }

 private:
  // Must stay declared before `ok_`: members are initialised in this order, and the initialiser of
  // `ok_` fills `value_`. The other way round, the braces would wipe the value just made.
  avro_value_t value_{};
  bool ok_;
};

}  // namespace

// Names the given schemas and the envelope, expands the references between them, then builds the
// codecs. Codecs already in the table stay, and if one schema fails, those built before it remain
// usable.
Result<void> Initialize(const std::vector<std::string>& schemas) {
  UseBoundedAllocator();
  auto envelope = Asset("Message.avsc");
  if (!envelope) return Fail(envelope.error());
  std::vector<std::string> texts = schemas;
  texts.push_back(std::move(*envelope));
  std::vector<std::pair<std::string, std::string>> named;  // full name, text
  for (std::string& text : texts) {
    // With exceptions turned off, bad JSON gives a discarded value, tested next.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("namespace") || !json.contains("name") ||
        !json["namespace"].is_string() || !json["name"].is_string()) {
      return Fail(fmt::format("Failed to unmarshall JSON Avro schema: {}",
                              json.is_discarded() ? "not valid JSON" : "not an object with a namespace and a name"));
    }
    named.emplace_back(json["namespace"].get<std::string>() + "." + json["name"].get<std::string>(), std::move(text));
  }
  // Every quoted full name stands for that schema's whole text, in every text.
  for (size_t i = 0; i < named.size(); ++i) {
    // The quotes make the match exact: "a.B" in quotes is not found inside "a.BC".
    const std::string quoted = "\"" + named[i].first + "\"";
    // A copy, because the inner loop also rewrites the text it came from. That text already holds
    // the expansions of earlier rounds, so chains of references resolve whatever the order of the
    // list.
    const std::string replacement = named[i].second;
    for (auto& [name, text] : named) {
      // The search resumes behind the inserted text: a match at 40 replaced by 200 characters
      // continues at 240. Searching the insertion again would never end for a schema that names
      // itself.
      for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + replacement.size())) {
        text.replace(at, quoted.size(), replacement);
      }
    }
  }
  for (const auto& [name, text] : named) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (auto built = BuildCodec(name, text, json); !built) return built;
  }
  return {};
}

bool HasCodec(std::string_view full_name) {
  std::shared_lock lock(g_table_mutex);
  return g_codecs.find(full_name) != g_codecs.end();
}

Result<Record> NewRecord(std::string_view full_name) {
  const auto codec = FindCodec(full_name);
  if (codec == nullptr) return Fail(fmt::format("Schema not found for {}", full_name));
  return Record(codec->types.at(codec->schema));
}

// Fills an avro-c value from the record, asks for its encoded size and writes into a buffer of
// just that size. The result holds neither schema nor name, so DecodeRecord has to be told the
// full name.
Result<std::string> RecordToBytes(const Record& record) {
  const auto codec = FindCodec(record.FullName());
  if (codec == nullptr) return Fail(fmt::format("Unable to find Codec for {}", record.FullName()));
  std::lock_guard lock(g_avro_mutex);
  // Declared after the lock, so it is freed while the lock is still held.
  GenericValue value(*codec);
  if (!value.ok()) return Fail(AvroError());
  if (auto put = PutRecord(value.get(), codec->schema, record); !put) return Fail(put.error());
  size_t size = 0;
  if (avro_value_sizeof(value.get(), &size) != 0) return Fail(AvroError());
  std::string out(size, '\0');
  avro_writer_t writer = avro_writer_memory(out.data(), static_cast<int64_t>(out.size()));
  if (writer == nullptr) return Fail(AvroError());
  const int rc = avro_value_write(writer, value.get());
  // Freed before `rc` is looked at, so that success and failure both release it. The bytes live in
  // `out`, not in the writer.
  avro_writer_free(writer);
  if (rc != 0) return Fail(AvroError());
  return out;
}

Result<Record> DecodeRecord(std::string_view full_name, std::string_view data) {
  const auto codec = FindCodec(full_name);
  if (codec == nullptr) return Fail(fmt::format("Unknown type {}: ", full_name));
  std::lock_guard lock(g_avro_mutex);
  GenericValue value(*codec);
  if (!value.ok()) return Fail(AvroError());
  avro_reader_t reader = avro_reader_memory(data.data(), static_cast<int64_t>(data.size()));
  if (reader == nullptr) return Fail(AvroError());
  // 64 times the message's length, but at least 1 MiB. A message of 2,000 bytes gives 128,000, so
  // 1,048,576 applies; one of 100,000 bytes gives 6,400,000.
  DecodeScope scope{.limit = std::max<size_t>(size_t{1} << 20, 64 * data.size())};
  // Set only now, so the value and the reader made above are not tracked and the sweep below
  // cannot free them.
  t_decode = &scope;
  const int rc = avro_value_read(reader, value.get());
  if (rc != 0) {
    // Copied before the clean-up, whose avro-c calls could change the error text.
    const std::string reason = AvroError();
    // Must come before the sweep and while `t_decode` is still set: the blocks it frees then leave
    // `live`. In another order the loop would free them a second time.
    value.Drop();
    for (void* p : scope.live) std::free(p);
    t_decode = nullptr;
    avro_reader_free(reader);
    return Fail(reason);
  }
  // Cleared before `scope` goes out of existence. After a good read the tracked blocks belong to
  // `value`, whose destructor frees them.
  t_decode = nullptr;
  avro_reader_free(reader);
  auto taken = Take(*codec, value.get(), codec->schema);
  if (!taken) return Fail(taken.error());
  // The root is a record, since BuildCodec refuses any other schema, so the dereference holds.
  return *taken->AsRecord();
}

// Calls in progress keep their codec through their own shared_ptr; later lookups fail until
// Initialize runs again.
void ResetCodecsForTesting() {
  std::unique_lock lock(g_table_mutex);
  g_codecs.clear();
}

}  // namespace agent::avro
