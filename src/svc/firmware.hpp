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

struct FirmwareOptions {
  std::string dir;  // download directory; empty: the agent's working directory
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
};

// Handles one "UpdateFirmware" request on the calling thread; returns once the reboot has been
// started or the upgrade has failed.
void HandleFirmwareUpgrade(const util::Chan<msg::Record>& send, sys::System& sys, const msg::Message& req,
                           const FirmwareOptions& options);

// getExistingFwFiles: the image names among the entries of a directory (sorted by name).
Result<std::vector<std::string>> getExistingFwFiles(const std::string& firmwareLocation);

// getFileName: the last piece of the URL after its final "/".
Result<std::string> getFileName(const std::string& url);

}  // namespace agent::svc
