#include "log/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/error.hpp"
#include "test_support.hpp"

namespace agent::log {
namespace {

using namespace std::chrono_literals;

// A system-log daemon and a terminal in a temporary device tree: a unix socket bound at
// <root>/dev/log and pipes that stand for standard output and error.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "dev");
    ASSERT_EQ(pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(err_, O_CLOEXEC | O_NONBLOCK), 0);
  }

  void TearDown() override {
    ResetForTesting();
    for (int fd : {out_[0], out_[1], err_[0], err_[1], daemon_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Binds the daemon's socket at <root>/dev/log.
  void StartDaemon(int type = SOCK_DGRAM) {
    if (daemon_ >= 0) close(daemon_);
    std::filesystem::remove(SocketPath());
    daemon_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(daemon_, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(daemon_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(listen(daemon_, 4), 0);
    }
    timeval timeout{2, 0};
    setsockopt(daemon_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // The next record, or "" when none comes within 2 seconds.
  std::string Receive() {
    char buf[4096];
    ssize_t n = recv(daemon_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  bool NothingReceived() {
    char c;
    return recv(daemon_, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // Everything written to the stand-in of standard output (or error) so far.
  static std::string Drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  std::string Out() { return Drain(out_[0]); }
  std::string Err() { return Drain(err_[0]); }

  std::string SocketPath() const { return (root_ / "dev/log").string(); }

  test::SimRoot root_{"log_test"};
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  int daemon_ = -1;
};

// "<pri>Mmm dd hh:mm:ss Telvarix [pid]: " in front of every record.
std::string RecordHead(int priority) {
  return fmt::format(R"(<{}>[A-Z][a-z]{{2}} [ 1-3]\d \d\d:\d\d:\d\d Telvarix \[{}\]: )", priority, getpid());
}

// The message part of a record: what follows "]: ".
std::string Body(const std::string& record) { return record.substr(record.find("]: ") + 3); }

TEST_F(LogTest, SystemLogRecords) {
  StartDaemon();
  InitLogger({});
  LOG_DEBUGF("flagTerm: {}", "wss://host/streams");
  int line = __LINE__ - 1;
  EXPECT_TRUE(RE2::FullMatch(
      Receive(), RecordHead(47) + fmt::format(R"(log_test\.cpp:{} flagTerm: wss://host/streams\n)", line)));

  const struct {
    void (*log)();
    int priority;
  } levels[] = {
      {[] { LOG_ERROR("e"); }, 43},  {[] { LOG_WARNING("w"); }, 44}, {[] { LOG_NOTICE("n"); }, 45},
      {[] { LOG_INFO("i"); }, 46},   {[] { LOG_DEBUG("d"); }, 47},
  };
  for (const auto& level : levels) {
    level.log();
    std::string record = Receive();
    EXPECT_TRUE(record.starts_with(fmt::format("<{}>", level.priority))) << record;
  }

  // A message that ends with a newline gets no second one; an empty message still ends a record.
  LOG_INFO("done\n");
  EXPECT_TRUE(Receive().ends_with(" done\n"));
  LOG_INFO("");
  EXPECT_TRUE(Receive().ends_with(fmt::format("log_test.cpp:{} \n", __LINE__ - 1)));

  LibraryLog(Level::Warning, "from the library");
  EXPECT_EQ(Body(Receive()), fmt::format("log_test.cpp:{} from the library\n", __LINE__ - 1));
}

TEST(LogJoin, JoinsLikeThePrintOperations) {
  EXPECT_EQ(Join("Cloud managed status :", 1), "Cloud managed status :1");
  EXPECT_EQ(Join(1, 2), "1 2");
  EXPECT_EQ(Join(1, "a", 2.5, 3), "1a2.5 3");
  EXPECT_EQ(Join("Error: ", Error("x")), "Error: x");
  EXPECT_EQ(Join(Error("a"), Error("b")), "a b");
  EXPECT_EQ(Join(std::string("s"), std::string_view("v"), true), "svtrue");
  EXPECT_EQ(Join(), "");
}

TEST_F(LogTest, StdoutLoggerHasNoDateAndNoLevel) {
  StartDaemon();
  InitLogger({.to_stdout = true, .out_fd = out_[1]});
  LOG_ERROR("Error: ", Error("x"));
  int line = __LINE__ - 1;
  LOG_NOTICEF("n={}", 5);
  EXPECT_EQ(Out(), fmt::format("Telvarix log_test.cpp:{}: Error: x\nTelvarix log_test.cpp:{}: n=5\n", line, line + 2));
  EXPECT_TRUE(NothingReceived());
}

// Outside text in a log line: a stray byte becomes U+FFFD, and control characters other than the
// tab and the line feed are shown escaped, so that none can cut a record short or hide its start.
TEST_F(LogTest, LinesAreValidUtf8WithoutRawControlCharacters) {
  StartDaemon();
  InitLogger({});
  const std::string outside("T\xE9lvanet\tok\rfake\0cut\x1b[2J\x7f\n", 26);
  LOG_INFO("operator ", outside);
  const int line = __LINE__ - 1;
  EXPECT_EQ(Body(Receive()), fmt::format("log_test.cpp:{} operator T\xEF\xBF\xBDlvanet\tok\\x0dfake\\x00cut\\x1b[2J\\x7f\n", line));
  LOG_INFOF("plain {}", "caf\xC3\xA9");  // valid UTF-8 stays as it is
  EXPECT_EQ(Body(Receive()), fmt::format("log_test.cpp:{} plain caf\xC3\xA9\n", __LINE__ - 1));
}

TEST_F(LogTest, BeforeInitWritesToStandardOutput) {
  int saved = dup(STDOUT_FILENO);
  dup2(out_[1], STDOUT_FILENO);
  LOG_INFO("early");
  int line = __LINE__ - 1;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(Out(), fmt::format("Telvarix log_test.cpp:{}: early\n", line));
}

TEST_F(LogTest, SplitsLongMessages) {
  StartDaemon();
  InitLogger({.split_lines = true});
  std::string text;
  for (int i = 0; i < 450; ++i) text.push_back(static_cast<char>('a' + i % 26));
  LOG_INFO(text);
  const std::string where = fmt::format("log_test.cpp:{} ", __LINE__ - 1);
  const std::vector<std::string> pieces = {
      "*Start -->",
      " -- " + text.substr(0, 200) + " -- ",
      " -- " + text.substr(200, 200) + " -- ",
      text.substr(400) + " <-- END*",
  };
  for (const auto& piece : pieces) {
    std::string record = Receive();
    EXPECT_TRUE(record.starts_with("<46>"));
    EXPECT_EQ(Body(record), where + piece + "\n");
  }

  LOG_INFO(text.substr(0, 200));
  EXPECT_EQ(Body(Receive()), fmt::format("log_test.cpp:{} {}\n", __LINE__ - 1, text.substr(0, 200)));
  LOG_INFO(text.substr(0, 201));
  EXPECT_EQ(Body(Receive()), fmt::format("log_test.cpp:{} *Start -->\n", __LINE__ - 1));
  EXPECT_TRUE(Body(Receive()).ends_with(" -- " + text.substr(0, 200) + " -- \n"));
  EXPECT_TRUE(Body(Receive()).ends_with(" " + text.substr(200, 1) + " <-- END*\n"));
}

TEST_F(LogTest, FallsBackToStdoutWithoutSystemLog) {
  auto start = std::chrono::steady_clock::now();
  InitLogger({.out_fd = out_[1], .err_fd = err_[1], .retry_pause = 20ms});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // three tries, a pause after each
  EXPECT_TRUE(RE2::FullMatch(Err(), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                    R"(Failed to create a new logger: Unix syslog delivery error\n)"));
  LOG_WARNING("on stdout");
  int line = __LINE__ - 1;
  EXPECT_TRUE(RE2::FullMatch(
      Out(), fmt::format(R"(Telvarix \d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:{}: on stdout\n)", line)));
}

TEST_F(LogTest, RedactsSecretsEverywhere) {
  SetSecret("short", "s3cr3t");
  SetSecret("long", "s3cr3tPassw0rd");  // contains the first: hidden whole, not in part
  EXPECT_EQ(Redact("a s3cr3t b czNjcjN0 c s3cr3tPassw0rd s3cr3ts3cr3t czNjcjN0UGFzc3cwcmQ="),
            "a ****** b ****** c ****** ************ ******");  // the Base64 forms too

  InitLogger({.to_stdout = true, .out_fd = out_[1]});
  LOG_INFOF("password={}", "s3cr3t");
  EXPECT_TRUE(Out().ends_with(": password=******\n"));

  // In splitting mode a secret across a piece boundary is hidden too.
  StartDaemon();
  InitLogger({.split_lines = true});
  LOG_INFO(std::string(197, '.'), "s3cr3t", std::string(50, '.'));
  const std::string where = fmt::format("log_test.cpp:{} ", __LINE__ - 1);
  EXPECT_EQ(Body(Receive()), where + "*Start -->\n");
  EXPECT_EQ(Body(Receive()), where + " -- " + std::string(197, '.') + "*** -- \n");
  EXPECT_EQ(Body(Receive()), where + "***" + std::string(50, '.') + " <-- END*\n");
}

// Short secrets are left to the masking by structure: fixed texts stay whole whatever the password.
TEST_F(LogTest, ShortSecretsNeverAlterFixedTexts) {
  const struct {
    std::string_view secret;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"on", "Connected to the service", "Connected to the service"},
      {"admin", "Connecting to admin.example.com", "Connecting to admin.example.com"},
      {"12345", "Registering device 12345", "Registering device 12345"},
      {"admin1", "Connecting to admin1.example.com", "Connecting to ******.example.com"},
      {"hunter22", "pass=hunter22 b64=aHVudGVyMjI=", "pass=****** b64=******"},
  };
  for (const auto& c : cases) {
    SetSecret("web/pass", c.secret);
    EXPECT_EQ(Redact(c.text), c.shown) << c.secret;
  }
}

TEST_F(LogTest, OnlyCurrentSecretsAreHeldAndTheyAreBounded) {
  SetSecret("web/pass", "old-password");
  SetSecret("web/pass", "new-password");  // replaces the old value
  EXPECT_EQ(Redact("old-password new-password"), "old-password ******");
  SetSecret("web/pass", "");  // forgets it
  EXPECT_EQ(Redact("new-password"), "new-password");

  for (int i = 0; i < 17; ++i) SetSecret(fmt::format("n{}", i), fmt::format("secret-{:02}", i));
  EXPECT_EQ(Redact("secret-00 secret-15 secret-16"), "****** ****** secret-16");  // the 17th is refused
  SetSecret("n3", "secret-99");  // a known name may still change
  EXPECT_EQ(Redact("secret-03 secret-99"), "secret-03 ******");
}

TEST_F(LogTest, ReconnectsWhenTheDaemonRestarts) {
  StartDaemon();
  InitLogger({});
  LOG_INFO("first");
  EXPECT_TRUE(Receive().ends_with(" first\n"));
  StartDaemon();  // a new socket at the same path
  LOG_INFO("second");
  EXPECT_TRUE(Receive().ends_with(" second\n"));
}

// A daemon that reads nothing: every write gives up after its deadline and the message is
// dropped, so logging never blocks for long; once the daemon reads again, records arrive.
TEST_F(LogTest, FullSocketDropsMessages) {
  StartDaemon();
  InitLogger({});
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) LOG_INFO("fill ", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  while (!NothingReceived()) {
  }
  LOG_INFO("after");
  EXPECT_TRUE(Receive().ends_with(" after\n"));
}

// Over a stream socket nothing frames the records but the lock: many writers at once must still
// give whole lines.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  StartDaemon(SOCK_STREAM);
  std::string received;
  std::thread daemon([&] {
    int conn = accept4(daemon_, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(n));
    close(conn);
  });
  InitLogger({});
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) LOG_INFOF("writer {} message {} {}", w, i, std::string(300, 'a' + w));
    });
  }
  for (auto& t : writers) t.join();
  ResetForTesting();  // closes the connection: the daemon sees the end
  daemon.join();

  const RE2 line(RecordHead(46) + R"(log_test\.cpp:\d+ writer (\d) message (\d+) ([a-d]{300}))");
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(received);
  for (std::string l; std::getline(lines, l);) {
    int w = 0, i = 0;
    std::string filler;
    ASSERT_TRUE(RE2::FullMatch(l, line, &w, &i, &filler)) << l.substr(0, 120);
    EXPECT_EQ(filler, std::string(300, static_cast<char>('a' + w)));
    seen.emplace(w, i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace agent::log
