// Readiness notification to the service manager. A manager that starts the agent as a notifying
// service (systemd's Type=notify) names a datagram socket in NOTIFY_SOCKET and waits for the
// line "READY=1" on it before it counts the start as done; the agent sends that line once its
// local API is up. Without NOTIFY_SOCKET (the device's init script, a shell) nothing is sent.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

// Sends `state` (newline-separated assignments such as "READY=1") as one datagram to the socket
// at `address`: a file-system path, or "@name" for an abstract socket. Errors name the address.
Result<void> NotifySocket(std::string_view address, std::string_view state);

// Sends `state` to the socket of NOTIFY_SOCKET. Gives false, sending nothing, when the variable
// is unset or empty; true once sent.
Result<bool> NotifyServiceManager(std::string_view state);

}  // namespace agent::platform
