// The change watch on the I/O loop: events of a watched directory and file reach the callback with
// their kinds and names, and letting go of the watch from its own callback holds back the rest of
// a batch already read.
#include "platform/file_watch.hpp"

#include <sys/inotify.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io_loop.hpp"
#include "test_support.hpp"

namespace agent::platform {
namespace {

using test::Eventually;

struct Seen {
  uint32_t mask;
  std::string name;
};

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start()); }
  void TearDown() override { loop_.Stop(); }

  // What the callback has been handed so far.
  std::vector<Seen> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  FileWatch::EventCallback recorder() {
    return [this](const FileWatch::Event& e) {
      std::lock_guard lock(m_);
      seen_.push_back({e.mask, std::string(e.name)});
    };
  }

  // Holds the loop until the returned promise is set, so that events pile up for one read.
  std::promise<void> holdLoop() {
    std::promise<void> release;
    loop_.Post([held = release.get_future().share()] { held.wait(); });
    return release;
  }

  test::TempDir dir_{"fwatch"};
  IoLoop loop_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST_F(FileWatchTest, DirectoryAndFileEventsReachTheCallback) {
  const auto file = dir_.path() / "settings.ini";
  test::WriteText(file, "a");
  auto watch = FileWatch::Open(loop_, recorder());
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_TRUE(watch->Add(dir_.string(), IN_CREATE | IN_DELETE));
  ASSERT_TRUE(watch->Add(file.string(), IN_CLOSE_WRITE));

  test::WriteText(dir_.path() / "new.cfg", "x");
  test::WriteText(file, "b");
  std::filesystem::remove(dir_.path() / "new.cfg");
  ASSERT_TRUE(Eventually([&] { return seen().size() >= 3; })) << seen().size();
  const auto events = seen();
  EXPECT_TRUE((events[0].mask & IN_CREATE) && events[0].name == "new.cfg") << events[0].mask;
  EXPECT_TRUE((events[1].mask & IN_CLOSE_WRITE) && events[1].name.empty()) << events[1].mask;
  EXPECT_TRUE((events[2].mask & IN_DELETE) && events[2].name == "new.cfg") << events[2].mask;

  EXPECT_EQ(watch->Add((dir_.path() / "missing").string(), IN_MODIFY).error().text(),
            fmt::format("inotify_add_watch {}/missing: no such file or directory", dir_.string()));
}

// Three events read at once; the first callback lets go of the watch: the other two never come,
// and the read in progress touches nothing that went with the watch.
TEST_F(FileWatchTest, LettingGoInTheCallbackEndsTheBatch) {
  std::optional<FileWatch> watch;
  std::promise<void> first;
  bool fired = false;  // on the loop
  auto opened = FileWatch::Open(loop_, [&, record = recorder()](const FileWatch::Event& e) {
    record(e);
    watch.reset();
    if (!std::exchange(fired, true)) first.set_value();
  });
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->Add(dir_.string(), IN_CREATE));
  watch.emplace(std::move(*opened));

  std::promise<void> release = holdLoop();
  for (const char* name : {"a", "b", "c"}) test::WriteText(dir_.path() / name, "");
  release.set_value();
  first.get_future().wait();
  loop_.Call([] {});  // the read in progress has ended
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace agent::platform
