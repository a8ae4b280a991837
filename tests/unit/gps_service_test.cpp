// The GPS receiver on the I/O loop against a pseudo-terminal standing in for the serial device.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gps/service.hpp"
#include "platform/io_loop.hpp"
#include "stats_fake_config.hpp"
#include "test_support.hpp"

namespace agent::gps {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: the test holds the master, the agent opens the slave.
class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) std::abort();
    slave_ = ::ptsname(master_.get());
    // Held open (never read) so that the master sees no hang-up before the agent opens the slave.
    slave_fd_.reset(::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    ::tcgetattr(slave_fd_.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_fd_.get(), TCSANOW, &t);
  }
  const std::string& slave() const { return slave_; }
  void Write(std::string_view text) { ASSERT_EQ(::write(master_.get(), text.data(), text.size()), ssize_t(text.size())); }
  // What the agent wrote, read until `want` was seen or the timeout passed.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds timeout = 3000ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Close() {
    master_.reset();
    slave_fd_.reset();
  }

 private:
  platform::UniqueFd master_;
  platform::UniqueFd slave_fd_;
  std::string slave_;
};

// Counts the lines of the captured log that contain a text.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

class GpsServiceTest : public ::testing::Test {
 protected:
  GpsServiceTest() {
    std::filesystem::create_directories(root_ / "dev");
    EXPECT_TRUE(loop_.Start().has_value());
  }
  ~GpsServiceTest() override {
    if (service_) service_->Stop();
    service_.reset();
    loop_.Stop();
  }
  void Start(Timing timing = {.retry = 100ms, .check = 400ms}) {
    service_ = NewService(config_, loop_, timing);
    service_->Start();
  }
  void Plug(const Pty& pty) {
    std::filesystem::remove(device());
    std::filesystem::create_symlink(pty.slave(), device());
  }
  std::filesystem::path device() const { return root_ / "dev/ttyUSB1"; }
  bool WaitLog(std::string_view what, size_t count = 1, std::chrono::milliseconds timeout = 3000ms) {
    return test::Eventually([&] { return Count(log_.Text(), what) >= count; }, timeout);
  }

  test::SimRoot root_{"gps"};
  test::LogCapture log_;
  platform::IoLoop loop_;
  test::FakeConfig config_;
  std::unique_ptr<Service> service_;
};

constexpr std::string_view kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
constexpr std::string_view kGgaLine = "$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
// About 5 m and about 1 km north of kGgaLine's position.
constexpr std::string_view kGGA5m = "$GPGGA,123521,4807.041,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
constexpr std::string_view kGGA1km = "$GPGGA,123522,4807.578,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

TEST_F(GpsServiceTest, MissingDeviceIsRetriedThenTheFirstStateIsWrittenAtOnce) {
  Start({.retry = 100ms, .check = 60s});
  ASSERT_TRUE(WaitLog("Unable to open " + device().string() + ": open " + device().string(), 3));
  EXPECT_NE(log_.Text().find("Started GPS service."), std::string::npos);

  Pty pty;
  Plug(pty);
  EXPECT_EQ(pty.ReadUntil("$GPS_START\n"), "$GPS_START\n");
  pty.Write(kRMC);
  pty.Write(kGgaLine);
  ASSERT_TRUE(config_.WaitGpsStates(1, 3000ms));  // long before the first check
  const auto s = config_.GpsStates()[0];
  EXPECT_NEAR(s.lat, 48.1173, 1e-9);
  EXPECT_NEAR(s.lon, 11.516666666666667, 1e-9);
  // The first state takes the time of the sentence before the fix (the GGA's own time follows it).
  using namespace std::chrono;
  EXPECT_EQ(s.date, sys_days{year{2094} / 3 / 23} + hours{12} + minutes{35} + seconds{19});

  service_->Stop();
  EXPECT_NE(pty.ReadUntil("$GPS_STOP\n").find("$GPS_STOP\n"), std::string::npos);
}

TEST_F(GpsServiceTest, SmallMovesAreNotWrittenAOneKilometreMoveIsAtTheNextCheck) {
  Pty pty;
  Plug(pty);
  Start({.retry = 100ms, .check = 400ms});
  pty.ReadUntil("$GPS_START\n");
  pty.Write(kRMC);
  pty.Write(kGgaLine);
  ASSERT_TRUE(config_.WaitGpsStates(1, 3000ms));
  pty.Write(kGGA5m);
  EXPECT_FALSE(config_.WaitGpsStates(2, 1000ms));  // two checks pass
  const auto moved = std::chrono::steady_clock::now();
  pty.Write(kGGA1km);
  ASSERT_TRUE(config_.WaitGpsStates(2, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - moved, 50ms);  // at a check, not at once
  EXPECT_NEAR(config_.GpsStates()[1].lat, 48 + 7.578 / 60, 1e-9);
}

TEST_F(GpsServiceTest, JunkAndOverlongLinesAreSkippedAndReadingGoesOn) {
  Pty pty;
  Plug(pty);
  Start();
  pty.ReadUntil("$GPS_START\n");
  pty.Write(std::string(5000, '\x01'));                     // junk with no newline
  pty.Write("\n$GPGGA," + std::string(300, '9') + "\n");    // a sentence over the limit
  pty.Write("$GPGGA,123519,48x,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n");
  pty.Write(kRMC);
  pty.Write(kGgaLine);
  ASSERT_TRUE(config_.WaitGpsStates(1, 3000ms));
  EXPECT_NE(log_.Text().find("unable to parse GGA sentence: unable to parse latitude: "), std::string::npos);
}

TEST_F(GpsServiceTest, AnEndedFeedIsReopened) {
  auto pty = std::make_unique<Pty>();
  Plug(*pty);
  Start({.retry = 100ms, .check = 60s});
  pty->ReadUntil("$GPS_START\n");
  pty->Write(kRMC);
  pty->Close();  // the module goes away: reads fail, the device is reopened
  ASSERT_TRUE(WaitLog("GPS feed ended")) << log_.Text();
  pty = std::make_unique<Pty>();
  Plug(*pty);
  EXPECT_EQ(pty->ReadUntil("$GPS_START\n"), "$GPS_START\n");
  pty->Write(kRMC);
  pty->Write(kGgaLine);
  ASSERT_TRUE(config_.WaitGpsStates(1, 3000ms));
}

}  // namespace
}  // namespace agent::gps
