// The stream schemas embedded in the agent, gzip-compressed, as named assets ("Message.avsc",
// "GetFile.avsc", "GetFileResponse.avsc", "TerminalData.avsc"), and their loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace agent::avro {

// The unpacked text of an asset. Backslashes in the name count as slashes. Errors:
// "Asset <name> not found"; "Asset <name> can't read by error: Read \"<name>\": <gzip error>".
Result<std::string> Asset(std::string_view name);

// The names of the stream schema assets (every asset but the envelope's).
std::vector<std::string> StreamSchemaNames();

// The schema loader called once at start-up: unpacks every stream schema, logs "Loaded schema:
// [names]" and loads them with Initialize (which adds the envelope). Errors: "Unable to load
// Gateway schema: <asset error>"; a failing Initialize is logged "Error initializing schemas: ..."
// and returned.
Result<void> InitializeSchemas();

namespace detail {
// Unpacks a gzip stream; "Read \"<name>\": <gzip error>" on failure.
Result<std::string> Gunzip(std::string_view name, std::string_view packed);
}  // namespace detail

}  // namespace agent::avro
