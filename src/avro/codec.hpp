// The codec table: one codec per record full name, built from JSON schema texts and filled once
// at start-up (Initialize), read-only afterwards. Encoding is the Avro binary encoding of a single
// datum (no container, no header): the reader must know the schema.
//
// The binary codec is avro-c, behind this wrapper; the wrapper applies the schema defaults (which
// avro-c leaves out) when it makes a new record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "avro/value.hpp"
#include "platform/error.hpp"

namespace agent::avro {

// The full name of the envelope record.
inline constexpr std::string_view kMessageType = "com.quorlin.avro.Message";

// Loads the given schema texts and, after them, the envelope schema (asset "Message.avsc").
// References between texts are resolved by full name: every occurrence of a schema's quoted full
// name, in every text, is replaced by that schema's whole text. Then one codec per text is built
// and stored under its full name; the first failure is returned (codecs built before it stay).
// Errors: "Failed to unmarshall JSON Avro schema: <reason>" for a text that is not a JSON object
// with string members "namespace" and "name"; the codec's own error for a schema it refuses.
// Runs before any other operation of this component, alone.
Result<void> Initialize(const std::vector<std::string>& schemas);

// Whether a codec for that full name is loaded.
bool HasCodec(std::string_view full_name);

// A new record of that type, every field at its schema default, fields without a default holding
// no value. Error: "Schema not found for <full name>".
Result<Record> NewRecord(std::string_view full_name);

// The record's Avro binary encoding, made with the codec of its full name. Errors: "Unable to find Codec for <full name>"; an encoding failure (a field without a
// value where the schema needs one) with the codec's text.
Result<std::string> RecordToBytes(const Record& record);

// Decodes one datum of that type. Errors: "Unknown type <full name>: " when no codec is loaded;
// the decoder's text for bytes that are not a datum of that schema (short, or a length or branch
// out of range). Bytes after the datum are ignored.
//
// Encoding and decoding run one at a time in the process: avro-c reports its errors through one
// process-wide text.
Result<Record> DecodeRecord(std::string_view full_name, std::string_view data);

// Tests: forgets every codec.
void ResetCodecsForTesting();

}  // namespace agent::avro
