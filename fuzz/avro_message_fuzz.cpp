// A binary message from the "/files" endpoint, read as the request loop reads it: the envelope,
// its text form, its body and every field of the body; what was read must encode and read back
// the same.
#include <cstdlib>

#include "avro/codec.hpp"
#include "avro/message.hpp"
#include "avro/schemas.hpp"
#include "fuzz.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = avro::InitializeSchemas().has_value();
  if (!loaded) std::abort();
  auto m = avro::NewMessage(fuzz::Text(data, size));
  if (!m) return 0;
  (void)m->String();
  (void)m->State();
  auto again = avro::NewMessage(m->ToBytes().value());
  if (!again || !(again->record() == m->record())) std::abort();
  auto body = m->Body();
  if (!body || !*body) return 0;
  avro::RecordReader reader(**body);
  for (const std::string& name : (*body)->FieldNames()) (void)reader.Get(name);
  (void)reader.GetString("streamId");
  (void)reader.GetEnumValue("target");
  (void)reader.GetBool("archived", false);
  (void)reader.GetByteArray("filePart");
  (void)reader.GetInt32("progress");
  auto bytes = avro::RecordToBytes(**body);
  if (!bytes) std::abort();
  auto body_again = avro::DecodeRecord((*body)->FullName(), *bytes);
  if (!body_again || !(*body_again == **body)) std::abort();
  return 0;
}
