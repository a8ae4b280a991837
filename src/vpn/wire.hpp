// The byte formats of the VPN bridge's administration protocol: the element list (a typed
// name/value container that carries every request and response), the HTTP-like exchanges of the
// login, and the length-prefixed frames of every later call. All integers are big-endian.
//
// Decoding never reads past its input, and every length is checked against what remains before
// anything is allocated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http.hpp"
#include "platform/error.hpp"

namespace agent::vpn {

// Binary data (type code 1).
struct Raw {
  std::string bytes;
};
// Text that the server reads as Unicode, sent as UTF-8 (type code 3).
struct UString {
  std::string text;
};

// One element of a request: a list of values of one kind.
using ValueList = std::variant<std::vector<uint32_t>,     // code 0
                               std::vector<Raw>,          // code 1
                               std::vector<std::string>,  // code 2
                               std::vector<UString>,      // code 3
                               std::vector<uint64_t>>;    // code 4
using Request = std::map<std::string, ValueList>;

// One received value: codes 1, 2 and 3 all give a string.
using Value = std::variant<uint32_t, std::string, uint64_t>;
using Response = std::map<std::string, std::vector<Value>>;

// serialize. Fails only for a non-empty list of 64-bit integers ("not implemented yet"), which no
// request carries.
Result<std::string> Serialize(const Request& request);

// Longest element list decoded (the largest frame a call's response may have).
inline constexpr size_t kMaxElementList = 256 * 1024;

// deserializeData. Fails when not even the element count can be read, or when the list is longer
// than kMaxElementList. A field that runs past
// the end is logged and ends the decoding with what was read so far.
Result<Response> DeserializeData(std::string_view data);

// The head of an HTTP-like request with a body of `body_len` bytes.
std::string RequestHead(std::string_view path, size_t body_len);

// A call frame: the 4-byte length, then the element list.
std::string Frame(std::string_view list);

// Byte chunks as they arrive from the connection; nothing once it is closed, or with the error
// that ended it.
using ChunkSource = net::ChunkSource;

// The response record of an HTTP-like exchange: the keys present are those the response got to.
struct HttpResponse {
  std::map<std::string, std::string> fields;  // "status", "Content-Length", "Content-Type"
  std::optional<Response> body;
};

// Bodies of the login exchanges above this are refused, and so are longer heads.
inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr size_t kMaxHead = 8 * 1024;

// receiveMessage: reads one response (parsed as HTTP). Success means the end-of-stream outcome:
// the body was decoded, or the connection closed before the response was whole (the record then
// has no body). A status other than 200 fails with "response failed status is not 200".
Result<void> ReceiveMessage(const ChunkSource& next, HttpResponse& response);

// A value list in the default text form of log lines: [a b c].
std::string ToText(const std::vector<Value>& values);
std::string ToText(const Response& response);

}  // namespace agent::vpn
