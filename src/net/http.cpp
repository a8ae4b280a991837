/*
 * Turns the byte chunks of a connection into one parsed HTTP response, feeding Beast's parser
 * until the message is whole, the peer ends the connection or an error stops it.
 */
#include "net/http.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace agent::net {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string ParseError(const error_code& ec, const HttpLimits& limits) {
  if (ec == http::error::header_limit) return fmt::format("response header longer than {} bytes", limits.header);
  if (ec == http::error::body_limit) return fmt::format("response body longer than {} bytes", limits.body);
  return fmt::format("malformed HTTP response: {}", ec.message());
}

}  // namespace

Result<std::optional<HttpResponse>> ReadResponse(const ChunkSource& next, const HttpLimits& limits) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  parser.body_limit(limits.body);
  // Lets one put go on from the header into the body; otherwise it would return at the end of the
  // header.
  parser.eager(true);
  // Bytes the parser has not taken yet: at most the header limit and one chunk, since the parser
  // takes the body as it comes and refuses a longer header.
  std::string pending;
  while (!parser.is_done()) {
    auto chunk = next();
    if (!chunk) return Fail(chunk.error());
    error_code ec;
    if (!*chunk) {
      if (!parser.got_some()) return std::optional<HttpResponse>();
      // A body with neither a length nor chunked coding ends with the connection, and is completed
      // here. With 10 bytes announced and 4 received the result is partial_message.
      parser.put_eof(ec);
      if (ec == http::error::partial_message) return std::optional<HttpResponse>();
      if (ec) return Fail(ParseError(ec, limits));
      break;
    }
    pending += **chunk;
    while (!pending.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // Needing more is no failure: the tail stays in `pending` until the next chunk extends it.
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return Fail(ParseError(ec, limits));
    }
  }
  return std::optional<HttpResponse>(parser.release());
}

}  // namespace agent::net
