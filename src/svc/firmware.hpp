// Firmware upgrade: downloads the image named by an "UpdateFirmware" request, moves it to the
// device's image location, checks its MD5 digest and size, reports every step with
// "FirmwareUpdateProgress" and reboots the device.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "msg/message.hpp"
#include "platform/error.hpp"
#include "sys/system.hpp"
#include "util/chan.hpp"

namespace agent::svc {

// The image name the device takes its next firmware from.
inline constexpr std::string_view targetFwFileName = "zel72fwimage.img";

// What the device takes at most when the request states no size.
inline constexpr long long kMaxFirmwareDownload = 256LL << 20;

struct FirmwareOptions {
  std::string dir;  // download directory; empty: the agent's working directory
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  // A download stops here unless the request states its size, which is then the limit.
  long long max_download = kMaxFirmwareDownload;
};

// Handles one "UpdateFirmware" request on the calling thread; returns once the reboot script has
// been started (not waited for) or the upgrade has failed. The download is saved under the name
// getFileName gives and stops at the stated size (or options.max_download); a failed download
// leaves no file behind, and every failure after the first progress step sends a FAILED step.
void HandleFirmwareUpgrade(const util::Chan<msg::Record>& send, sys::System& sys, const msg::Message& req,
                           const FirmwareOptions& options);

// getExistingFwFiles: the image names among the entries of a directory (sorted by name).
Result<std::vector<std::string>> getExistingFwFiles(const std::string& firmwareLocation);

// getFileName: the last piece of the URL's path after its final "/"; the query and the fragment
// are not part of it. A name that is empty, "." or ".." is an error.
Result<std::string> getFileName(const std::string& url);

}  // namespace agent::svc
