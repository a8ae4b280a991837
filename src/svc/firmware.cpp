/*
 * Carries out one firmware upgrade on the caller's thread, from request to reboot.
 * HandleFirmwareUpgrade copies the request's string members into a firmwareDetails, whose
 * downloadUrl clears old images, fetches the new one through an external tool, renames it to the
 * device's image path and checks digest and size there. Progress is reported by an index into a
 * fixed table that settles both the text and the kind of message. The first failure ends the run,
 * so the reboot is asked for only after downloadUrl has succeeded.
 */
#include "svc/firmware.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include "util/pattern.hpp"

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace agent::svc {
namespace {

using nlohmann::json;

// Settles the kind of message in sendUpdate: inProgress goes out as a partial answer, failed as an
// error and rebooting as the closing response.
enum currentState { inProgress = 0, failed = 1, rebooting = 2 };

// The values are row numbers of currentTasks, so a new step needs its row at the same position.
// For example, moveFile = 4 picks the fifth row, "Moving the firmware file to correct location".
enum currentTask {
  downloadingUrl = 0,
  downloadSuccessful = 1,
  errorDownloading = 2,
  noFileDownloaded = 3,
  moveFile = 4,
  moveFileDone = 5,
  failedToMoveFile = 6,
  reboot = 7,
};

struct responseState {
  currentState actionState;
  std::string_view actionStatus;
};

// Must stay in the order of currentTask: sendUpdate indexes it directly, without a range check.
// The texts are literals, so the string views in the rows stay valid for the whole run.
constexpr responseState currentTasks[] = {
    {inProgress, "Downloading the new firmware file"},
    {inProgress, "Successfully downloaded the firmware file "},
    {failed, "Error while downloading the firmware file"},
    {failed, "Unable to Download the file"},
    {inProgress, "Moving the firmware file to correct location"},
    {inProgress, "Firmware file moved successfully"},
    {failed, "Failed to move the firmware file"},
    {rebooting, "Rebooting the device"},
};

std::string_view StateText(currentState state) {
  switch (state) {
    case inProgress:
      return "IN_PROGRESS";
    case failed:
      return "FAILED";
    case rebooting:
      return "REBOOTING";
  }
  // Reached only for a value outside the enumeration; leaving out a default label lets the
  // compiler warn about a state that has no text.
  return "";
}

// A size text as the request gives it: a decimal integer, anything else 0.
long long ParseSize(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up: "12MB" parses as 12 but stops before the end and so gives 0,
  // and a number too large for long long sets ec. "-1" passes as -1, which is how the caller says
  // that no size was stated.
  if (ec != std::errc() || ptr != end || text.empty()) return 0;
  return value;
}

// The state of one upgrade (firmwareDetails).
class firmwareDetails {
 public:
  // Keeps references to the channel, the request and the options, so all three must outlive the
  // object; the caller builds it on its stack for one request.
  firmwareDetails(const util::Chan<msg::Record>& send, const msg::Message& m, const FirmwareOptions& options)
      : send_(send), m_(m), options_(options) {}

  std::string url;
  std::string fwVersion;
  std::string expectedMD5;
  // -1 means not stated: limit() then falls back to max_download and the size check is skipped. A
  // 0, as ParseSize gives for unusable text, also falls back to that limit but is still compared
  // with the size of the file.
  long long fileSize = -1;

  // Builds the message from the original request m_, with the state text and the step's wording as
  // data. It is const and changes nothing in the upgrade, so a step can be reported at any point.
  void sendUpdate(currentTask task) const {
    const responseState& state = currentTasks[task];
    json data{{"actionState", StateText(state.actionState)}, {"actionStatus", state.actionStatus}};
    LOG_INFO("Sending response:", msg::DumpCompact(data));
    msg::Message out;
    switch (state.actionState) {
      case inProgress:
        out = msg::NewPartial(m_, msg::MessageType::FirmwareUpdateProgress, std::move(data));
        break;
      case failed:
        out = msg::NewError(m_, msg::MessageType::FirmwareUpdateProgress, std::move(data));
        break;
      case rebooting:
        out = msg::NewResponse(m_, msg::MessageType::FirmwareUpdateProgress, std::move(data));
        break;
      default:
        LOG_ERROR("Unknown action State");
        return;
    }
    // A send that is refused is only logged; the upgrade itself carries on.
    if (!send_.send(msg::Record(std::move(out)))) LOG_WARNING("Firmware progress not sent: the agent is stopping");
  }

  // Runs the steps in a fixed order and returns at the first error, after sending the matching
  // FAILED step. Success means that the image is at its target path and has passed the checks
  // asked for; the closing reboot step is left to the caller.
  Result<void> downloadUrl() const {
    LOG_INFO("Downloading from url:", url);
    sendUpdate(downloadingUrl);
    // Every failure from here on ends with a FAILED step.
    auto dir = downloadDir();
    if (!dir) {
      LOG_ERROR("Failed to read from:", dir.error());
      sendUpdate(errorDownloading);
      return Fail(dir.error());
    }
    // Runs before the name is taken from the URL, so old images are already gone when getFileName
    // fails. It also keeps them out of the listing made after the fetch.
    if (auto removed = removeOldFirmwareImage(*dir); !removed) {
      sendUpdate(errorDownloading);
      return removed;
    }
    auto name = getFileName(url);
    if (!name) {
      LOG_ERRORF("Failed to get the fileName err: {}", name.error());
      sendUpdate(errorDownloading);
      return Fail(name.error());
    }

    if (auto fetched = fetch(*dir + "/" + *name); !fetched) {
      LOG_ERRORF("Error while downloading the file: {}", fetched.error());
      sendUpdate(errorDownloading);
      return fetched;
    }
    LOG_NOTICE("Finished downloading");
    auto files = getExistingFwFiles(*dir);
    LOG_INFO("Got the fileList as: ", files ? msg::DumpCompact(json(*files)) : std::string("[]"));
    // Two cases share this branch: the directory could not be listed, or it holds no image name. A
    // URL ending in "fw.bin" can be fetched without error and still end here, since the pattern
    // does not match that name; the file is then removed again.
    if (!files || files->empty()) {
      Error error = files ? Error("File not Downloaded") : files.error();
      LOG_ERROR("File failed to download -", error);
      discard(*dir + "/" + *name);
      sendUpdate(noFileDownloaded);
      return Fail(error);
    }

    sendUpdate(moveFile);
    const std::string target = paths::Resolve(paths::kFirmwareImage);
    bool found = false;
    for (const auto& file : *files) {
      // The name may match more than once (a stale name with a query holds it too): the first
      // move puts the download in place.
      if (file != *name || found) continue;
      found = true;
      LOG_NOTICE("Installing Firmware image: ", file);
      LOG_INFOF("Moving the file ({}) to right location", file);
      const std::string from = *dir + "/" + file;
      // rename replaces a file already at the target in one step, but only within one file system.
      // With a download directory on another mount it fails, and the download is discarded here.
      if (::rename(from.c_str(), target.c_str()) != 0) {
        Error error = SysError("rename", from, errno);
        LOG_ERROR("Failed to move the file to right location:", error);
        discard(from);
        sendUpdate(failedToMoveFile);
        return Fail(error);
      }
    }
    // For example, "fw.img.gz" is listed as "fw.img", because the pattern ends at "img"; that
    // differs from the name looked for, so nothing was moved.
    if (!found) {
      // The download is saved under the name looked for, so only a name that is no image name
      // (one the pattern does not match whole) gets here.
      Error error(fmt::format("Right file not found on the device after download: {}", *name));
      LOG_ERROR(error);
      discard(*dir + "/" + *name);
      sendUpdate(failedToMoveFile);
      return Fail(error);
    }

    sendUpdate(moveFileDone);
    if (auto verified = verifyMd5AndSize(target); !verified) {
      LOG_ERROR("Error: ", verified.error());
      sendUpdate(errorDownloading);
      return verified;
    }
    // Sent only after the checks, so a receiver sees this step after the two move steps and not
    // straight after the fetch.
    sendUpdate(downloadSuccessful);
    return {};
  }

 private:
  // Asks for the working directory at the time of the call. downloadUrl calls it once and hands
  // the result on, so one upgrade stays in one directory.
  Result<std::string> downloadDir() const {
    if (!options_.dir.empty()) return options_.dir;
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", errno));
    return std::string(buf);
  }

  // The most a download may bring: the stated size, else the device's limit.
  long long limit() const { return fileSize > 0 ? fileSize : options_.max_download; }

  // Downloads the URL into `path` through the download tool, which writes to its standard
  // output; its progress on standard error goes nowhere. Past the limit the tool is stopped.
  // On any failure the partial file is removed.
  Result<void> fetch(const std::string& path) const {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_TRUNC drops earlier
    // content. O_CLOEXEC keeps the descriptor from the tool, whose output reaches the file only
    // through the callback below.
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return Fail(SysError("open", path, errno));
    const long long most = limit();
    long long total = 0;
    // The URL follows "--", so that whatever it holds is never taken for an option.
    platform::Command wget{.argv = {paths::Resolve(paths::kWget), "-O", "-", "--", url},
                           .timeout = options_.download_timeout,
                           .discard_err = true};
    wget.on_output = [&](std::string_view data) -> Result<void> {
      // Counted before writing, so the piece that crosses the limit is not written. With a limit
      // of 1000 and 990 bytes received, a piece of 10 is still taken, while one of 20 makes 1010
      // and fails the run.
      total += static_cast<long long>(data.size());
      if (total > most) return Fail(fmt::format("download exceeds {} bytes", most));
      return platform::WriteAll(file.get(), data, path);
    };
    Result<void> done = platform::Run(wget).status;
    // Flushes the data to storage before the file is moved and the device rebooted. This step and
    // the next run only while done holds success, so the first error is the one returned.
    if (done && ::fsync(file.get()) != 0) done = Fail(SysError("sync", path, errno));
    // release gives up ownership, so the descriptor is not closed a second time by file. The
    // result of close counts because a write error may show up only there.
    if (done && ::close(file.release()) != 0) done = Fail(SysError("close", path, errno));
    if (!done) discard(path);
    return done;
  }

  // Removes what a failed upgrade left in the download directory.
  static void discard(const std::string& path) {
    // A file that is already gone counts as removed. Other errors are only logged, so the caller
    // still returns the failure that brought it here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      LOG_ERROR("Failed to remove file:", SysError("remove", path, errno));
    }
  }

  // Uses the same listing as the check after the download, so both agree on what an image is. No
  // image is a success; one that cannot be removed ends the upgrade before anything is fetched.
  static Result<void> removeOldFirmwareImage(const std::string& firmwareLocation) {
    auto files = getExistingFwFiles(firmwareLocation);
    if (!files) {
      LOG_ERROR("Failed to read from:", firmwareLocation);
      return Fail(files.error());
    }
    if (files->empty()) {
      LOG_INFO("old File doesn't exist");
      return {};
    }
    for (const auto& file : *files) {
      const std::string path = firmwareLocation + "/" + file;
      LOG_INFO("removed file:", file);
      // A match that names no file (the pattern may match inside a name) is nothing to remove.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Error error = SysError("remove", path, errno);
        LOG_ERROR("Failed to remove file:", error);
        return Fail(error);
      }
      LOG_INFO("Successfully removed old file:", file);
    }
    return {};
  }

  // Both checks are optional and independent: an empty expectedMD5 skips the first, a fileSize of
  // -1 the second. With neither given, the result is success without the file being opened.
  Result<void> verifyMd5AndSize(const std::string& filePath) const {
    LOG_INFO("Verifying file Md5 and size");
    if (!expectedMD5.empty()) {
      auto digest = md5Of(filePath);
      if (!digest) return Fail(digest.error());
      LOG_INFO("md5 computed for the file downloaded: ", *digest);
      // Compares the texts exactly, so the expected digest has to be in lower case, as md5Of
      // writes it.
      if (*digest != expectedMD5) return Fail("Md5 expected and for downloaded file are different");
    } else {
      LOG_INFO("Skipping Md5 verification as it was not provided in request");
    }
    if (fileSize == -1) {
      LOG_INFO("Skipping size verification as it was not provided request");
      return {};
    }
    struct stat st;
    if (::stat(filePath.c_str(), &st) != 0) {
      Error error = SysError("stat", filePath, errno);
      LOG_ERROR("Error while getting stats of the file", error);
      return Fail(error);
    }
    LOG_INFO("Total bytes Downloaded :", static_cast<long long>(st.st_size));
    if (static_cast<long long>(st.st_size) != fileSize) {
      return Fail("FileSize expected and for downloaded file are different");
    }
    return {};
  }

  // The MD5 digest of the whole file as 32 lower-case hexadecimal digits.
  static Result<std::string> md5Of(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(SysError("open", path, errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5: no digest context");
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        // A read interrupted by a signal is tried again; a result of 0 further down marks the end
        // of the file.
        if (errno == EINTR) continue;
        return Fail(SysError("read", path, errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    // Two digits per byte with a leading zero: a byte of 10 becomes "0a". Without the padding the
    // text would lose its fixed length and no longer match.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }

  const util::Chan<msg::Record>& send_;
  const msg::Message& m_;
  const FirmwareOptions& options_;
};

}  // namespace

// Joins the sorted entry names with spaces and searches that one text, so a result is a matched
// piece and not always a whole entry: "old fw.img" gives "fw.img". Callers therefore have to
// expect names that do not exist.
Result<std::vector<std::string>> getExistingFwFiles(const std::string& firmwareLocation) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(firmwareLocation.c_str()));
  if (!dir) return Fail(SysError("open", firmwareLocation, errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no fixed order; sorting makes the joined text, and so the result, the same for
  // the same entries.
  std::ranges::sort(names);
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back(' ');
    joined += name;
  }
  // Image names, as the device recognises them: the dot of the pattern stands for any character.
  static const util::Pattern kImagePattern = *util::Pattern::Compile(R"((\S*.img))");
  std::vector<std::string> images;
  size_t from = 0;
  while (auto match = kImagePattern.Find(joined, from)) {
    images.emplace_back((*match)[1]);
    // Goes on right after the match: in "a.img b.img" the first match is 5 long, so the next
    // search starts at 5 and finds "b.img". The minimum of 1 keeps the loop moving even if a
    // changed pattern could match nothing.
    from = static_cast<size_t>((*match)[0].data() - joined.data()) + std::max<size_t>((*match)[0].size(), 1);
  }
  return images;
}

Result<std::string> getFileName(const std::string& url) {
  if (url.empty()) return Fail("URL link for the image location is empty");
  // Cut before looking for the slash, so that a slash in the query does not count:
  // "a/fw.img?p=x/y" becomes "a/fw.img" and then "fw.img".
  const std::string_view path = std::string_view(url).substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // An empty name, as from "a/b/", or a dot name would make the download path a directory instead
  // of a file.
  if (name.empty() || name == "." || name == "..") {
    return Fail(fmt::format("no file name in the URL {}", url));
  }
  return name;
}

// Only downloadUrl is required: without it the request is logged and dropped, and no progress
// message goes out. The other members may be missing, which turns off the check that needs them.
void HandleFirmwareUpgrade(const util::Chan<msg::Record>& send, sys::System& sys, const msg::Message& req,
                           const FirmwareOptions& options) {
  firmwareDetails fw(send, req, options);
  // Gives nothing for missing data, data that is no object, an absent key or a value that is not a
  // string, so a downloadSize sent as a JSON number counts as not stated.
  const auto member = [&](std::string_view key) -> std::optional<std::string> {
    if (!req.Data || !req.Data->is_object()) return std::nullopt;
    auto it = req.Data->find(key);
    if (it == req.Data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = member("downloadUrl");
  if (!url) {
    LOG_ERROR("Failed to retreive url");
    return;
  }
  fw.url = *url;
  auto version = member("desiredFirmwareVersion");
  if (!version) LOG_INFO("firmwareVersion is not available in message");
  auto md5 = member("downloadMD5");
  if (!md5) LOG_INFO("md5 is not available in message");
  auto size = member("downloadSize");
  if (!size) LOG_INFO("fileSize is not available in message");
  fw.fwVersion = version.value_or("");
  fw.expectedMD5 = md5.value_or("");
  // The default goes through ParseSize like a stated size and comes out as -1, the value for not
  // stated; the log lines below show the same text.
  const std::string sizeText = size.value_or("-1");
  fw.fileSize = ParseSize(sizeText);

  LOG_INFOF("Received firmware install request, url: {},newVersion: {} md5: {}, fileSize: {}", fw.url, fw.fwVersion,
            fw.expectedMD5, sizeText);
  LOG_NOTICEF("WSSCONN:Received firmware install request, url: {},newVersion: {} md5: {}, fileSize: {}", fw.url,
              fw.fwVersion, fw.expectedMD5, sizeText);

  // The FAILED step has already been sent by downloadUrl, so only the log entry is left to do.
  if (auto downloaded = fw.downloadUrl(); !downloaded) {
    LOG_ERROR("Fail to download ", downloaded.error());
    return;
  }
  fw.sendUpdate(reboot);
  // The progress is on its way (the send channel has no buffer): the reboot comes after it. The
  // reboot runs as a task of its own: Reboot starts the device's reboot script without waiting
  // for it, so the request's worker is free at once.
  (void)sys.Reboot();
}

}  // namespace agent::svc
