// Small HTTP exchanges over a dialed stream: the caller writes the request, and the response is
// read by Beast's parser from byte chunks as they arrive, within a header limit and a body limit.
// The chunk source carries the deadline (each read waits at most until it).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/error.hpp"

namespace agent::net {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpLimits {
  size_t header = 8 * 1024;  // status line and header fields together
  size_t body = 64 * 1024;
};

// Byte chunks as they arrive from the connection; nothing once the peer has ended it, or the
// error that ended it.
using ChunkSource = std::function<Result<std::optional<std::string>>()>;

// Reads one response. Nothing when the peer ended the connection before the response was whole;
// an error for a failed read, a response beyond a limit, or one that does not parse. Bytes after
// the response are left unread in their chunk and dropped.
Result<std::optional<HttpResponse>> ReadResponse(const ChunkSource& next, const HttpLimits& limits);

}  // namespace agent::net
