// The one URL parser of the agent, for the management URL, the stream endpoints and the local API's
// listening address. It follows the usual reading of a URL (scheme ":" ["//" authority] path
// ["?" query] ["#" fragment]) and gives errors in the form `parse "<url>": <reason>`.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

struct Url {
  std::string scheme{};  // lower case; "" when none was given
  std::string host{};    // without user information, and without brackets for IPv6
  std::string port{};    // digits only; "" when none was given (defaults are the caller's business)
  std::string path{};    // percent-decoded
  std::string target{};  // the raw path and query as sent in a request line; "/" when the path is empty
};

// Longest URL accepted (addresses given in options and settings).
inline constexpr size_t kMaxUrl = 4096;

// Splits a URL of at most kMaxUrl bytes into its parts. Any scheme is accepted, and the authority may be empty (as in
// "unix:///run/agent.sock"); the caller checks what it needs.
Result<Url> ParseUrl(std::string_view url);

// True for an IPv4 or IPv6 address literal (an IPv6 zone such as "%eth0" allowed); such a host is
// never sent as a TLS server name.
bool IsIpLiteral(std::string_view host);

// host:port, with an IPv6 host in brackets; just the host when there is no port.
std::string HostPort(const Url& url);

// A value for a URL query: every byte but letters, digits and "-._~" percent-encoded, so that
// it cannot end the value or add another parameter.
std::string QueryEscape(std::string_view value);

}  // namespace agent::platform
