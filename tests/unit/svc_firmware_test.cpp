// Firmware upgrade against a download tool stand-in in a private simulated tree: the file name
// of a URL with a query, bounded downloads, and that every failure leaves nothing behind and
// ends with a FAILED step.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "svc/firmware.hpp"
#include "svc_support.hpp"
#include "sys/system.hpp"

namespace agent::svc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Steps = std::vector<std::string>;

constexpr std::string_view kImage = "VTGW firmware image\n";

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() {
    fs::create_directories(work_);
    // The download tool writes what the file `serve` beside it names (endless: /dev/zero),
    // after what `fail` holds it fails with exit status 8, as wget does for a server error.
    agent::test::WriteText(sim_.path() / "usr/bin/wget",
                           "#!/bin/sh\n"
                           "dir=${0%/*}\n"
                           "echo \"$*\" >> \"$dir/wget.calls\"\n"
                           "echo 'progress nobody reads' >&2\n"
                           "cat \"$(cat \"$dir/serve\")\"\n"
                           "[ -e \"$dir/fail\" ] && exit 8\n"
                           "exit 0\n");
    Serve(WriteSource("image.bin", kImage));
  }

  std::string WriteSource(const std::string& name, std::string_view content) {
    const fs::path path = sim_.path() / name;
    agent::test::WriteText(path, content);
    return path.string();
  }
  void Serve(const std::string& path) { agent::test::WriteText(sim_.path() / "usr/bin/serve", path); }

  // Runs one upgrade; gives the "actionStatus" of each progress step in order.
  Steps Upgrade(nlohmann::json data, FirmwareOptions options = {}) {
    options.dir = work_.string();
    const msg::Message req{.RequestId = "fw-1", .DeviceId = "SN-1", .Type = msg::MessageType::UpdateFirmware,
                           .Data = std::move(data)};
    HandleFirmwareUpgrade(send_, *system_, req, options);
    Steps steps;
    while (auto record = send_.try_recv()) {
      const auto& m = std::get<msg::Message>(*record);
      EXPECT_EQ(m.Type, msg::MessageType::FirmwareUpdateProgress);
      steps.push_back((*m.Data)["actionStatus"].get<std::string>());
    }
    return steps;
  }

  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path Installed() const { return sim_.path() / std::string(paths::kFirmwareImage).substr(1); }
  bool Rebooted() const { return fs::exists(sim_.path() / "vtrl/scripts/reboot.sh.ran"); }

  test::SimTree sim_{"svc_fw"};
  agent::test::LogCapture log_;
  fs::path work_ = sim_.path() / "work";
  std::unique_ptr<sys::System> system_ = sys::NewSystem("SN-1", "", 0, 0, 30);
  util::Chan<msg::Record> send_{64};
};

const std::string kDownloading = "Downloading the new firmware file";
const std::string kDownloaded = "Successfully downloaded the firmware file ";
const std::string kDownloadError = "Error while downloading the firmware file";
const std::string kNoFile = "Unable to Download the file";
const std::string kMoving = "Moving the firmware file to correct location";
const std::string kMoved = "Firmware file moved successfully";
const std::string kMoveFailed = "Failed to move the firmware file";
const std::string kRebooting = "Rebooting the device";

TEST(FirmwareNames, ImageNamesFollowThePatternAsWritten) {
  agent::test::TempDir dir("svc_fw");
  for (const char* name : {"b.img", "a.img", "notes.txt", "fwXimg", "image.img.bak"}) {
    agent::test::WriteText(dir.path() / name, "");
  }
  auto images = getExistingFwFiles(dir.string());
  ASSERT_TRUE(images);
  // The dot stands for any character; a match may end inside a name.
  EXPECT_THAT(*images, ElementsAre("a.img", "b.img", "fwXimg", "image.img"));
  EXPECT_FALSE(getExistingFwFiles(dir.string() + "/missing"));
}

TEST(FirmwareNames, TheQueryIsNoPartOfTheFileName) {
  EXPECT_EQ(*getFileName("http://h/x/fw-1.img"), "fw-1.img");
  EXPECT_EQ(*getFileName("fw.img"), "fw.img");
  EXPECT_EQ(getFileName("").error().text(), "URL link for the image location is empty");
  EXPECT_EQ(*getFileName("https://h/x/fw.img?sig=abc"), "fw.img");
  EXPECT_EQ(*getFileName("https://h/fw.img?sig=a/b.img#part"), "fw.img");
  EXPECT_EQ(*getFileName("https://h/fw.img#x/y"), "fw.img");
  for (const char* bad : {"https://h/", "https://h/..", "https://h/x/.?a=b", "?a=/b"}) {
    EXPECT_FALSE(getFileName(bad)) << bad;
  }
}

// A signed URL downloads under its path's last piece; an image name left by an earlier
// download that kept the query in its name is no obstacle.
TEST_F(FirmwareTest, SignedUrlInstallsAndReboots) {
  agent::test::WriteText(work_ / "fw.img?sig=old", "stale");
  const Steps steps = Upgrade({{"downloadUrl", "https://h/fw.img?sig=abc"}, {"downloadSize", "20"}});
  EXPECT_THAT(steps, ElementsAre(kDownloading, kMoving, kMoved, kDownloaded, kRebooting));
  EXPECT_EQ(agent::test::ReadText(Installed()), kImage);
  EXPECT_THAT(sim_.Calls("/usr/bin/wget"), ElementsAre("-O - -- https://h/fw.img?sig=abc"));
  EXPECT_TRUE(agent::test::Eventually([&] { return Rebooted(); }, std::chrono::seconds(10)));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("progress nobody reads")));
}

struct FailCase {
  const char* name;
  std::string url;
  const char* size;       // nullptr: not stated
  const char* serve;      // "endless", "image", "partial then fail"
  long long max_download;
  Steps steps;
  const char* logged;
};

// Every failure after the first step ends with a FAILED step and leaves no file in the download
// directory; nothing is installed and the device does not reboot.
TEST_F(FirmwareTest, FailuresEndFailedAndLeaveNothing) {
  const FailCase cases[] = {
      {"endless past the stated size", "https://h/fw.img", "1000", "endless", kMaxFirmwareDownload,
       {kDownloading, kDownloadError}, "download exceeds 1000 bytes"},
      {"endless past the device limit", "https://h/fw.img", nullptr, "endless", 100000,
       {kDownloading, kDownloadError}, "download exceeds 100000 bytes"},
      {"the tool fails after some bytes", "https://h/fw.img", nullptr, "partial then fail", kMaxFirmwareDownload,
       {kDownloading, kDownloadError}, "exit status 8"},
      {"no file name", "https://h/?a=b", nullptr, "image", kMaxFirmwareDownload, {kDownloading, kDownloadError},
       "no file name in the URL"},
      {"not an image name", "https://h/notes.txt", nullptr, "image", kMaxFirmwareDownload,
       {kDownloading, kNoFile}, "File not Downloaded"},
      {"a name the pattern matches only in part", "https://h/fw.img.sig", nullptr, "image", kMaxFirmwareDownload,
       {kDownloading, kMoving, kMoveFailed}, "Right file not found on the device after download: fw.img.sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sim_.path() / "usr/bin/fail");
    if (std::string_view(c.serve) == "endless") {
      Serve("/dev/zero");
    } else {
      Serve(WriteSource("image.bin", kImage));
      if (std::string_view(c.serve) == "partial then fail") agent::test::WriteText(sim_.path() / "usr/bin/fail", "");
    }
    nlohmann::json data{{"downloadUrl", c.url}};
    if (c.size) data["downloadSize"] = c.size;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Upgrade(data, {.max_download = c.max_download}), c.steps);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_THAT(WorkFiles(), IsEmpty());
    EXPECT_THAT(log_.Text(), HasSubstr(c.logged));
  }
  EXPECT_FALSE(fs::exists(Installed()));
  EXPECT_FALSE(Rebooted());
}

TEST_F(FirmwareTest, UnreadableDirectoryEndsFailed) {
  fs::remove_all(work_);
  EXPECT_THAT(Upgrade({{"downloadUrl", "https://h/fw.img"}}), ElementsAre(kDownloading, kDownloadError));
  EXPECT_THAT(sim_.Calls("/usr/bin/wget"), IsEmpty());
}

}  // namespace
}  // namespace agent::svc
