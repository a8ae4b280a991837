/*
 * Runs path resolution, error texts, file reading and writing, and descriptor ownership against
 * the real file system. The file tests work in a temporary directory and compare whole error texts
 * where they can, so the wording of an error is part of what is fixed here. Several take the set
 * of open descriptors before and after, which shows a leak on failure paths too. The umask, the
 * file size limit and signal handling belong to the whole process, so a test that changes them
 * puts them back for the tests that follow.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "test_support.hpp"

namespace agent {

TEST(Paths, ResolveUnderSysroot) {
  // The sysroot outlives the call: the same constant resolves differently after the next call, and
  // later tests run with whatever was set last.
  paths::SetSysrootForTesting("/tmp/sim");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/tmp/sim/vtrl/bin/cfgModify");
  paths::SetSysrootForTesting("");
  EXPECT_EQ(paths::Resolve(paths::kCfgModify), "/vtrl/bin/cfgModify");
}

TEST(Error, WrapsCause) {
  Error e("outer", Error("inner"));
  EXPECT_EQ(e.text(), "outer: inner");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "inner");
  // The errno text starts in lower case, unlike strerror's; the file tests below expect the same
  // form.
  EXPECT_EQ(SysError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
}

}  // namespace agent

namespace agent::platform {
namespace {

TEST(File, ReadFileAndTouchFile) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "data").string();
  std::string content(10000, 'x');  // more than one read
  // A NUL in the middle shows that the length is carried along: handled as a C string, the content
  // would end after 5000 bytes.
  content[5000] = '\0';
  test::WriteText(path, content);
  EXPECT_EQ(ReadFile(path, 10000).value(), content);
  EXPECT_NE(ReadFile("/proc/self/stat", 64 * 1024).value_or(""), "");  // reports a size of 0

  ASSERT_TRUE(TouchFile(path));
  // Touching a file that exists empties it. A limit of 0 succeeds only on an empty file, so any of
  // the 10000 bytes left over would show as an error.
  EXPECT_EQ(ReadFile(path, 0).value(), "");
  const std::string fresh = (dir / "fresh").string();
  ASSERT_TRUE(TouchFile(fresh));
  EXPECT_TRUE(std::filesystem::exists(fresh));

  // The parent directory is absent too, so even the creating open of TouchFile fails: it makes no
  // directories.
  const std::string missing = (dir / "no/such").string();
  EXPECT_EQ(ReadFile(missing, 100).error().text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(TouchFile(missing).error().text(), "open " + missing + ": no such file or directory");
}

// Whatever stands at a path, a read gives at most the limit, never blocks, and refuses what is
// not a regular file before reading anything.
TEST(File, ReadsStopAtTheLimitAndTakeOnlyRegularFiles) {
  test::TempDir dir("platform_test");
  const auto at = [&](const char* name) { return (dir / name).string(); };
  test::WriteText(at("ten"), "0123456789");
  {  // a sparse file far larger than any limit: refused by its size, nothing read
    UniqueFd big(::open(at("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(big.get(), off_t{1} << 30), 0);
  }
  // Links are followed and the target is judged; this one never ends, so reading it to the end
  // would not return.
  std::filesystem::create_symlink("/dev/zero", at("zero"));
  std::filesystem::create_symlink(at("nothing"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // nobody writes it: a blocking open waits for ever

  struct Case {
    std::string path;
    size_t limit;
    std::string want;  // the content, or the error text
    // Checked apart from the text, since content could by chance read like an error.
    bool ok;
  };
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. The sparse file has 1 GiB against
  // a limit of 1 MiB.
  const std::vector<Case> cases = {
      {at("ten"), 10, "0123456789", true},
      {at("ten"), 100, "0123456789", true},
      {at("ten"), 9, "read " + at("ten") + ": file too large", false},
      {at("huge"), 1 << 20, "read " + at("huge") + ": file too large", false},
      {"/proc/self/stat", 5, "read /proc/self/stat: file too large", false},  // no size: found by reading
      {at("zero"), 1 << 20, "open " + at("zero") + ": not a regular file", false},
      {at("fifo"), 1 << 20, "open " + at("fifo") + ": not a regular file", false},
      {dir.string(), 1 << 20, "open " + dir.string() + ": is a directory", false},
      {at("dangling"), 1 << 20, "open " + at("dangling") + ": no such file or directory", false},
  };
  for (const auto& c : cases) {
    // On a thread: should the read block, the test ends with a failure instead of hanging.
    std::promise<Result<std::string>> promise;
    auto future = promise.get_future();
    // The lambda holds references to the promise and the case, so the thread must be joined before
    // either goes; destroying a joinable std::thread would also end the process.
    std::thread reader([&] { promise.set_value(ReadFile(c.path, c.limit)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer releases an open that waits on the FIFO, and closing it at once gives the reader
      // end of file, so the join can finish. With O_NONBLOCK this open fails instead of waiting
      // when there is no reader.
      UniqueFd(::open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();  // lets the open end
      reader.join();
      FAIL() << c.path << ": the read blocked";
    }
    reader.join();
    const auto got = future.get();
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.path;
  }

  EXPECT_TRUE(IsMissing(at("nothing")));
  // The link itself exists, but its target does not: that counts as missing.
  EXPECT_TRUE(IsMissing(at("dangling")));
  EXPECT_FALSE(IsMissing(at("fifo")));
  EXPECT_FALSE(IsMissing(at("ten")));
}

TEST(File, OpenInputFileCreatesAndReadAtStaysInsideTheFile) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "area").string();
  // Fixed so that the mode below does not depend on the caller's umask: under 077 the file would
  // get 0600.
  const mode_t old_umask = ::umask(022);
  auto created = OpenInputFile(path, 0644);
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadAt(*created, 0, 100).value(), "");

  test::WriteText(path, "abcdef");
  auto file = OpenInputFile(path);
  ASSERT_TRUE(file);
  // Offset 2, length 3 gives "cde"; at offset 4 only two of the 100 bytes asked for exist; an
  // offset past the end gives nothing and is no error.
  EXPECT_EQ(ReadAt(*file, 2, 3).value(), "cde");
  EXPECT_EQ(ReadAt(*file, 4, 100).value(), "ef");
  EXPECT_EQ(ReadAt(*file, 100, 100).value(), "");
  // Cut short after opening: the read is short, never a fault.
  ASSERT_EQ(::truncate(path.c_str(), 1), 0);
  EXPECT_EQ(ReadAt(*file, 0, 100).value(), "a");
}

TEST(File, NoDescriptorLeaks) {
  test::TempDir dir("platform_test");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // The calls below take different ways out: too large, success, a directory, a device, a missing
  // file, a creation. Their results do not matter here, only what they leave open.
  const auto before = test::OpenFds(false);
  (void)ReadFile("/proc/self/stat", 5);
  (void)ReadFile("/proc/self/stat", 64 * 1024);
  (void)ReadFile(dir.string(), 100);
  (void)ReadFile((dir / "zero").string(), 100);
  (void)ReadFile((dir / "missing").string(), 100);
  (void)TouchFile((dir / "touched").string());
  EXPECT_EQ(test::OpenFds(false), before);
}

// The names in a directory.
std::set<std::string> Names(const std::filesystem::path& dir) {
  // Names starting with a dot are included, so a leftover temporary file shows up in the
  // comparisons.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(File, WriteFileAtomicReplacesWholeAndKeepsTheMode) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "info.json").string();
  const auto fds_before = test::OpenFds(false);

  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0666));
  ::umask(old_mask);
  EXPECT_EQ(test::ReadText(path), "first");
  EXPECT_EQ(ModeOf(path), 0644u);  // a new file: the mode less the umask

  // 0600 differs from both 0666 and 0644, so it can only come from the file being replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string big(100000, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, big, 0666));
  EXPECT_EQ(test::ReadText(path), big);
  EXPECT_EQ(ModeOf(path), 0600u);  // the old file's mode stays
  ASSERT_TRUE(WriteFileAtomic(path, "", 0666));
  EXPECT_EQ(test::ReadText(path), "");

  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"info.json"}));
  EXPECT_EQ(test::OpenFds(false), fds_before);
}

TEST(File, StaleTemporariesOfAPathAreRemoved) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "info.json").string();
  test::WriteText(path, "content");
  // A temporary is a dot, the file's name, a dot and twelve hex digits. The kept names each miss
  // by one thing: eleven digits, thirteen, a character that is not hex, another file's name, no
  // leading dot.
  const char* stale[] = {".info.json.0123456789ab", ".info.json.ffffffffffff"};
  const char* kept[] = {".info.json.0123456789a", ".info.json.0123456789abc", ".info.json.0123456789aX",
                        ".other.json.0123456789ab", "info.json.0123456789ab"};
  for (const char* name : stale) test::WriteText((dir / name).string(), "torn");
  for (const char* name : kept) test::WriteText((dir / name).string(), "someone else's");
  EXPECT_EQ(RemoveStaleTemporaries(path), 2);
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_EQ(test::ReadText(path), "content");
}

TEST(File, WriteFileAtomicFailureLeavesTheOldFile) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "info.json").string();
  test::WriteText(path, "old content");
  const auto fds_before = test::OpenFds(false);

  {  // A write that fails half-way: the file size limit is lower than the data.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    lowered.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    // Writing past the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
    // the write fail with EFBIG once 4096 of the 10000 bytes are in.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    auto failed = WriteFileAtomic(path, std::string(10000, 'n'), 0666);
    ::signal(SIGXFSZ, old_handler);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(failed);
    // The error names the temporary file, whose suffix is not known here, so only the start and
    // end are compared.
    EXPECT_TRUE(failed.error().text().starts_with("write " + dir.string() + "/.info.json.")) << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": file too large")) << failed.error().text();
  }
  EXPECT_EQ(test::ReadText(path), "old content");

  // The path is taken by a directory: the rename fails and the directory stays as it was.
  const std::string taken = (dir / "taken").string();
  std::filesystem::create_directory(taken);
  test::WriteText(dir / "taken" / "inside", "x");
  // This failure comes late, after the data is written, so the temporary must be removed again;
  // the listing at the end checks that.
  auto collided = WriteFileAtomic(taken, "new", 0666);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().text(), "rename " + taken + ": is a directory");
  EXPECT_EQ(Names(taken), (std::set<std::string>{"inside"}));

  // No directory: nothing to create.
  auto missing = WriteFileAtomic((dir / "no" / "file").string(), "new", 0666);
  ASSERT_FALSE(missing);
  // The temporary is created beside its target, as a rename is atomic only within one file system;
  // a missing directory therefore shows at the open.
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.string() + "/no/.file.")) << missing.error().text();

  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"info.json", "taken"}));  // no temporary file left
  EXPECT_EQ(test::OpenFds(false), fds_before);
}

TEST(File, WriteFileAtomicReadersNeverSeeATornFile) {
  test::TempDir dir("platform_test");
  const std::string path = (dir / "state").string();
  // Different letters and lengths make any mixture or cut recognisable.
  const std::string a(50000, 'a'), b(3000, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, a, 0644));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Starts with b over the a already there, so every successful write changes the content.
    for (int i = 0; i < 50; ++i) (void)WriteFileAtomic(path, i % 2 ? a : b, 0644);
    done = true;
  });
  int torn = 0;
  while (!done) {
    // The limit fits the longer content. An error becomes a text equal to neither, so a moment
    // without the file counts as torn too.
    const std::string seen = ReadFile(path, a.size()).value_or("<missing>");
    if (seen != a && seen != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// F_GETFD fails on a closed number. The answer holds only while nothing else has reopened that
// number.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    // Assignment closes what c held before taking over fds[0]; b is left empty, so the block's end
    // closes fds[0] once, through c.
    c = std::move(b);  // closes the write end
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(c.get(), fds[0]);
  }
  EXPECT_FALSE(IsOpen(fds[0]));

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd d(fds[0]);
  d.reset(fds[1]);
  EXPECT_FALSE(IsOpen(fds[0]));
  // Release gives up ownership without closing, so the test must close the descriptor itself.
  const int raw = d.release();
  EXPECT_FALSE(d);
  EXPECT_EQ(raw, fds[1]);
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

}  // namespace
}  // namespace agent::platform
