// The device's password script: the store keeps the web password encrypted by it, and the service
// exchanges the password as the Base64 text of the plain password. The password is an argument
// of the script, so its runs are marked secret and their arguments and output are never logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::svc {

// aesPassword: decodes `encPass` from Base64 and runs the script with `action` and the decoded
// text; gives the script's whole output. A bad Base64 text fails before any run.
Result<std::string> aesPassword(std::string_view action, std::string_view encPass, std::chrono::milliseconds timeout);

// aesDecryptPassword: runs the script with "dec" and the stored text; gives the Base64 text of the
// script's whole output (the plain password as the script prints it, line end included).
Result<std::string> aesDecryptPassword(std::string_view encPass, std::chrono::milliseconds timeout);

}  // namespace agent::svc
