// One exchange of the local status API without a socket: the limits of the request parser that
// the sessions read with, and the answer to every request that is not streamed. The sessions use
// exactly these, so that a request given as bytes is answered as a client would be.
#pragma once

#include <cstddef>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "info/info.hpp"

namespace agent::api {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Longest request header (the request line included) a client may send.
inline constexpr std::size_t kMaxRequestHeader = 8 * 1024;
// Longest request body a client may send.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

// Puts both limits on a fresh parser.
void LimitParser(RequestParser& parser);

// Whether the body of a request whose header has been read may be read: no route takes a body,
// and one sent in chunks is refused (the connection is closed), since the HTTP parser's handling
// of chunk trailers that arrive a few bytes at a time is unsound.
bool BodyAllowed(const RequestParser& parser);

// A GET of "/logs": its answer is streamed from the system log.
bool IsLogStream(const HttpRequest& req);

// The whole answer to any other request: "/status" (the agent info read through `info`), the
// header of "/logs" for HEAD, 404 for the rest. HEAD gets the header a GET would get (its
// Content-Length included) and no body.
HttpResponse Answer(const HttpRequest& req, const info::InfoPort& info);

}  // namespace agent::api
