// The readers a download is built from, the part writer, the gzip and ZIP chain (read back with
// zlib and libarchive's reader), the log files and whole downloads against a simulated device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "files/download.hpp"
#include "files/logs.hpp"
#include "files/parts.hpp"
#include "files/readers.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent::files {
namespace {

// A source that gives its text in reads of at most `chunk` bytes and counts its closes; it can
// fail its close.
class FakeSource final : public ReadCloser {
 public:
  // The source does not own `closes`, so the counter must outlive it. Several sources can share
  // one counter, which then holds the total of their closes.
  FakeSource(std::string text, size_t chunk, int* closes, std::optional<Error> close_error = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), closes_(closes), close_error_(std::move(close_error)) {}
  ReadResult Read(std::span<char> buf) override {
    // The buffer, the chunk and the text left each bound the read. "abc" with a chunk of 2 comes
    // as "ab", then "c". `pos_` never passes the text's size, so the subtraction cannot wrap.
    const size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    // The end is reported by a read of its own with no bytes, never together with the last ones.
    // An empty buffer would look like the end too.
    return n == 0 ? ReadResult::End() : ReadResult{n};
  }
  Result<void> Close() override {
    // Counted before the failure is returned, so a failing close counts as well and a second close
    // of the same source shows up in the tests.
    ++*closes_;
    if (close_error_) return Fail(*close_error_);
    return {};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t chunk_;
  int* closes_;
  std::optional<Error> close_error_;
};

// Fails on its first read without giving a byte, so that bytes returned next to its error must
// come from a reader before it.
class FailingReader final : public Reader {
 public:
  ReadResult Read(std::span<char>) override { return ReadResult::Failed(0, Error("disk on fire")); }
};

// Reads a reader to its end (or failure) in reads of `chunk` bytes.
std::string ReadAll(Reader& r, size_t chunk = 7, std::optional<Error>* error = nullptr) {
  std::string out;
  std::vector<char> buf(chunk);
  // The bound keeps a reader that never ends from hanging the test. The text is then cut after
  // 10000 reads without an error.
  for (int i = 0; i < 10000; ++i) {
    ReadResult res = r.Read(buf);
    // Taken before the error and the end are looked at, because a result can carry bytes together
    // with either.
    out.append(buf.data(), res.count);
    if (res.error) {
      if (error) *error = res.error;
      break;
    }
    if (res.eof) break;
  }
  return out;
}

TEST(LazyReader, OpensOnFirstReadRetriesFailedOpensAndClosesAtTheEnd) {
  int opens = 0, closes = 0;
  LazyReader lazy([&]() -> Result<std::unique_ptr<Reader>> {
    if (++opens == 1) return Fail("not yet");
    return std::unique_ptr<Reader>(std::make_unique<FakeSource>("hello", 100, &closes));
  });
  EXPECT_EQ(lazy.state(), LazyReader::State::New);
  EXPECT_EQ(opens, 0);

  char buf[16];
  // The opener fails on its first call. The reader goes back to `New` instead of keeping the
  // error, which is what lets the next read call the opener again.
  ReadResult r = lazy.Read(buf);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "not yet");
  EXPECT_EQ(lazy.state(), LazyReader::State::New);

  r = lazy.Read(buf);  // opens now and reads
  EXPECT_EQ(std::string(buf, r.count), "hello");
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(lazy.state(), LazyReader::State::Open);

  // At the source's end the reader closes itself; the close's result stands for the end.
  r = lazy.Read(buf);
  // A read may thus return no bytes, no end and no error. A caller must not take a count of zero
  // for the end but read once more, as `ReadAll` does.
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.eof);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(lazy.state(), LazyReader::State::Closed);
  EXPECT_EQ(closes, 1);

  r = lazy.Read(buf);
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(lazy.Close());
  EXPECT_EQ(closes, 1);
  // One failed open and one that succeeded; neither the read after the end nor the extra `Close`
  // opened the source again.
  EXPECT_EQ(opens, 2);
}

TEST(LazyReader, CloseFromEachState) {
  int opens = 0, closes = 0;
  auto opener = [&]() -> Result<std::unique_ptr<Reader>> {
    ++opens;
    // A chunk of 1 leaves "bc" unread after the first read, so the source is still open when
    // `Close` is called on it below.
    return std::unique_ptr<Reader>(std::make_unique<FakeSource>("abc", 1, &closes, Error("close failed")));
  };

  LazyReader fresh(opener);  // New -> Closed, never opened
  EXPECT_TRUE(fresh.Close());
  EXPECT_EQ(fresh.state(), LazyReader::State::Closed);
  char buf[4];
  EXPECT_TRUE(fresh.Read(buf).eof);
  EXPECT_EQ(opens, 0);

  LazyReader open(opener);  // Open -> Closed, the source's close result
  EXPECT_EQ(open.Read(buf).count, 1u);
  auto closed = open.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close failed");
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(open.Close());  // Closed: nothing
  EXPECT_EQ(closes, 1);

  LazyReader ending(opener);  // a failing close at the end is the read's failure, count kept
  std::optional<Error> error;
  // The source gives its three bytes one at a time and then its end. The close made at that point
  // fails, and its error arrives in place of a clean end, after "abc" has been delivered.
  EXPECT_EQ(ReadAll(ending, 8, &error), "abc");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "close failed");
}

TEST(Concat, FillsTheBufferAcrossReadersAndClosesEachAtItsEnd) {
  int closes = 0;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(std::make_unique<FakeSource>("abc", 2, &closes));
  readers.push_back(std::make_unique<StringReader>(""));
  readers.push_back(std::make_unique<FakeSource>("defgh", 3, &closes));
  auto concat = NewConcat(std::move(readers));

  char buf[4];
  // The 4 bytes are made up of "ab" and "c" from the first source, nothing from the empty reader
  // and "d" from the last one. Going past "c" means having seen the first source's end, hence one
  // close by now.
  ReadResult r = concat->Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "abcd");
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(closes, 1);
  // "efg" and "h" fill the buffer exactly, so the last source has not yet been asked again and its
  // end is still unknown.
  r = concat->Read(buf);
  EXPECT_EQ(std::string(buf, r.count), "efgh");
  r = concat->Read(buf);  // the last reader reports its end only now
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(concat->Read(buf).eof);

  auto empty = NewConcat({});
  EXPECT_TRUE(empty->Read(buf).eof);
}

TEST(Concat, AFailureComesWithTheCountSoFarAndCloseClosesWhatIsLeft) {
  int closes = 0;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(std::make_unique<StringReader>("ab"));
  readers.push_back(std::make_unique<FailingReader>());
  readers.push_back(std::make_unique<FakeSource>("never", 8, &closes));
  readers.push_back(std::make_unique<FakeSource>("never", 8, &closes));
  auto concat = NewConcat(std::move(readers));

  char buf[8];
  ReadResult r = concat->Read(buf);
  // The "ab" read before the failure comes in the same result as the error, so a caller has to use
  // the count before it acts on the error.
  EXPECT_EQ(r.count, 2u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "disk on fire");
  EXPECT_TRUE(concat->Close());
  // Both sources behind the failing reader were never read, yet `Close` still has to close each of
  // them once.
  EXPECT_EQ(closes, 2);
  // After `Close` the failing reader is not tried again: the result is a plain end, not the
  // earlier error.
  EXPECT_TRUE(concat->Read(buf).eof);  // all used
  EXPECT_TRUE(concat->Close());
  EXPECT_EQ(closes, 2);
}

// The answers of one request as they were sent.
struct Recorder final : Answers {
  std::vector<std::string> parts;
  int finals = 0;
  std::vector<std::string> errors;
  size_t fail_part = SIZE_MAX;  // the send of this part (0-based) fails

  Result<void> SendPart(std::string_view part) override {
    // Only parts that were sent are stored, so their number is the index of the part being sent
    // now. The failure is then disarmed: a writer that carried on after it would have its next
    // part recorded, and the checks on the number of parts would catch that.
    if (parts.size() == fail_part) {
      fail_part = SIZE_MAX;
      return Fail("link closed");
    }
    parts.emplace_back(part);
    return {};
  }
  Result<void> SendFinal() override {
    ++finals;
    return {};
  }
  void SendError(const std::string& text) override { errors.push_back(text); }

  std::string Joined() const {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> out;
    for (const auto& p : parts) out.push_back(p.size());
    return out;
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Letters in a fixed order that repeats every 169 bytes: index 0 gives 'a', 1 gives 'h', 13
  // gives 'o'. The repetition makes the text compress well, and as 4096 is not a multiple of 169,
  // neighbouring parts differ, so swapped or lost parts change the joined text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Bytes that do not compress.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  // A linear congruential generator with a fixed start, so each run gets the same bytes. The
  // unsigned arithmetic wraps by definition. The top byte of the state is used because the low
  // bits of such a generator repeat after a short period.
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

TEST(PartWriter, CutsIntoPartsOf4096AndEndsWithOneFinalAnswer) {
  struct Case {
    size_t size;
    std::vector<size_t> parts;
  };
  // 10000 is twice 4096 plus 1808. A size of exactly 4096 must not leave an empty second part
  // behind, and an empty input sends no part at all, only the final answer.
  for (const Case& c : std::vector<Case>{{10000, {4096, 4096, 1808}}, {0, {}}, {4096, {4096}}, {4097, {4096, 1}}}) {
    // Written in odd pieces, as a chain writes, and in long ones, as a file is read (whole parts
    // are then sent from the caller's bytes, the rest kept).
    for (const size_t piece : {1000, 9000}) {
      Recorder rec;
      PartWriter writer(rec);
      const std::string data = Pattern(c.size);
      for (size_t at = 0; at < data.size(); at += piece) {
        // `substr` shortens the last piece to what is left, so no write reaches past the data.
        ASSERT_TRUE(writer.Write(std::string_view(data).substr(at, piece)));
      }
      EXPECT_TRUE(writer.Close());
      EXPECT_TRUE(writer.Close());  // once only
      EXPECT_EQ(rec.Sizes(), c.parts) << c.size << " " << piece;
      EXPECT_EQ(rec.Joined(), data) << c.size << " " << piece;
      EXPECT_EQ(rec.finals, 1);
    }
  }
}

TEST(PartWriter, AFailedSendStopsTheWriteAndAnAbortSendsNothingMore) {
  Recorder rec;
  rec.fail_part = 1;
  PartWriter writer(rec);
  auto written = writer.Write(Pattern(10000));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "link closed");
  // Of the three parts in this one write, the first was sent, the second refused and the third not
  // tried.
  EXPECT_EQ(rec.parts.size(), 1u);
  writer.Abort();
  EXPECT_FALSE(writer.Write("more"));
  // After an abort, closing succeeds but sends neither the bytes kept back nor a final answer,
  // while a further write is an error.
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(rec.parts.size(), 1u);
  EXPECT_EQ(rec.finals, 0);
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  // Room for 1 MiB of output. A longer text would not reach `Z_STREAM_END` in the single `inflate`
  // call below, and the check there would fail.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Reaching the stream's end also means that the checksum and length in the gzip trailer matched
  // the output.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct ZipEntry {
  std::string name;
  int method = -1;  // 0 stored, 8 Deflate
  std::string data;
};

// The entries of a ZIP archive as Python's zipfile reads them: a reader of its own.
std::vector<ZipEntry> Unzip(const std::string& archive) {
  // For each entry the script prints the name, the method and the length on a line each, then the
  // raw data. The length is what lets the data hold newlines; a name with a newline would break
  // the format. `read` checks the entry's CRC, and a bad archive ends the script with an exception
  // and so a failed status.
  static constexpr char kScript[] =
      "import io, sys, zipfile\n"
      "z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n"
      "for i in z.infolist():\n"
      "    d = z.read(i)\n"
      "    sys.stdout.buffer.write(b'%s\\n%d\\n%d\\n' % (i.filename.encode(), i.compress_type, len(d)) + d)\n";
  platform::Finished run = platform::Run({.argv = {"python3", "-c", kScript}, .input = archive, .search_path = true});
  EXPECT_TRUE(run.status) << run.err;
  std::vector<ZipEntry> out;
  std::string_view rest = run.out;
  // Takes the next line off the front of `rest`, so the order of the calls below must follow the
  // order in which the script prints. Without a newline it takes all that is left, which keeps the
  // loop from running forever.
  const auto line = [&rest] {
    const size_t end = rest.find('\n');
    std::string text(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return text;
  };
  while (!rest.empty()) {
    ZipEntry entry;
    entry.name = line();
    entry.method = std::stoi(line());
    const size_t size = std::stoul(line());
    entry.data = std::string(rest.substr(0, size));
    rest.remove_prefix(std::min(size, rest.size()));
    out.push_back(std::move(entry));
  }
  return out;
}

TEST(ArchiveWriter, GzipAndZipStreamsReadBack) {
  const std::string data = Pattern(100000);
  {
    Recorder rec;
    PartWriter parts(rec);
    auto gz = ArchiveWriter::Gzip(parts);
    ASSERT_TRUE(gz) << gz.error().text();
    ASSERT_TRUE((*gz)->Write(data));
    // The order of the two closes matters: closing the archive still writes its end into `parts`,
    // and only then may `parts` send its last bytes and the final answer.
    ASSERT_TRUE((*gz)->Close());
    ASSERT_TRUE(parts.Close());
    EXPECT_EQ(Gunzip(rec.Joined()), data);
    EXPECT_LT(rec.Joined().size(), data.size());
  }
  for (bool deflate : {false, true}) {
    Recorder rec;
    PartWriter parts(rec);
    auto zip = ArchiveWriter::Zip(parts, "app.log", deflate);
    ASSERT_TRUE(zip) << zip.error().text();
    ASSERT_TRUE((*zip)->Write(data));
    ASSERT_TRUE((*zip)->Close());
    ASSERT_TRUE(parts.Close());
    const std::string archive = rec.Joined();
    auto entries = Unzip(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, deflate ? 8 : 0);
    EXPECT_EQ(entries[0].name, "app.log");
    EXPECT_EQ(entries[0].data, data);
    // However small the pieces in which the archive's headers and data are written, only the last
    // part may be shorter than the maximum. Writing the bound as `i + 1` avoids a wrap when there
    // are no parts.
    for (size_t i = 0; i + 1 < rec.parts.size(); ++i) EXPECT_EQ(rec.parts[i].size(), kMaxPartSize);
  }
}

TEST(ArchiveWriter, AnEmptyStreamIsStillAWholeArchive) {
  Recorder rec;
  PartWriter parts(rec);
  auto zip = ArchiveWriter::Zip(parts, "empty", true);
  ASSERT_TRUE(zip);
  // Closed without a single write, the archive must still hold its one entry, with no data.
  ASSERT_TRUE((*zip)->Close());
  ASSERT_TRUE(parts.Close());
  auto entries = Unzip(rec.Joined());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "");
}

TEST(BaseName, LastElementOfThePath) {
  // Trailing slashes do not count, so "/a/b/" gives "b". A path of slashes alone gives "/", and an
  // empty one gives ".".
  const std::map<std::string, std::string> cases = {
      {"/var/log/app.log", "app.log"}, {"app.log", "app.log"}, {"/a/b/", "b"}, {"/", "/"}, {"///", "/"}, {"", "."}};
  for (const auto& [path, base] : cases) EXPECT_EQ(BaseName(path), base) << path;
}

// A store that serves a fixed configuration and keeps its change handlers.
class FakeStore final : public cfg::ConfigFile {
 public:
  cfg::ConfigMap config;
  bool fail = false;
  // The store never calls these itself. A test changes `config` or `fail` and then calls the
  // handler to play a change of the file.
  std::vector<cfg::FileEventCallback> handlers;

  void AddEventHandler(cfg::FileEventCallback cb) override { handlers.push_back(std::move(cb)); }
  bool IsCloudConnectEnabled() const override { return true; }
  Result<cfg::ConfigMap> Read() const override {
    if (fail) return Fail("Failed to read");
    return config;
  }
  void SetCloudConnectStatus(bool) override {}
  void StartWatch() override {}
  void StopWatch() override {}
  Result<void> Write(const cfg::ConfigMap&) override { return {}; }
};

TEST(LogFiles, TheNumberFollowsTheConfigurationAndBadValuesLeaveItAsItWas) {
  FakeStore store;
  store.config["module"]["lognumfiles"] = "3";
  LogFiles logs;
  logs.InitLogFiles(store);
  EXPECT_EQ(logs.Count(), 3);
  ASSERT_EQ(store.handlers.size(), 1u);

  // The rows build on each other, as a rejected value keeps the count of the row before: "abc"
  // stays at the 2 set by "2", and the overflowing number stays at the 1 set by "+1". A leading
  // space or trailing letters reject a value, while one that is too large but readable is cut to
  // `kMaxLogFiles`.
  const std::vector<std::pair<std::string, int>> changes = {
      {"2", 2}, {"abc", 2}, {"", 2}, {"4x", 2}, {" 5", 2}, {"+1", 1}, {"99999999999", 1}, {"0", 0}, {"5000", kMaxLogFiles}};
  for (const auto& [value, expected] : changes) {
    store.config["module"]["lognumfiles"] = value;
    store.handlers[0](cfg::FileEventType::FileModified);
    EXPECT_EQ(logs.Count(), expected) << value;
  }
  // Sets a known count first, so that the missing section and the failed read below can each be
  // seen to keep it.
  store.config["module"]["lognumfiles"] = "2";
  store.handlers[0](cfg::FileEventType::FileModified);
  store.config.erase("module");
  store.handlers[0](cfg::FileEventType::FileModified);
  EXPECT_EQ(logs.Count(), 2);
  store.fail = true;
  store.handlers[0](cfg::FileEventType::FileModified);
  EXPECT_EQ(logs.Count(), 2);

  std::vector<int> order;
  for (const LogFile& f : logs.ListLogFiles()) order.push_back(f.index);
  // A count of 2 gives the rotated files 1 and 0, highest index first, then -1, which stands for
  // the current log without a number in its name.
  EXPECT_EQ(order, (std::vector<int>{1, 0, -1}));
  EXPECT_EQ(LogFile{-1}.Filename(), "messages");
  EXPECT_EQ(LogFile{3}.Filename(), "messages.3");
}

// Downloads against a simulated device: its log directory and log script.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "vtrl/logs");
    std::filesystem::create_directories(root_ / "vtrl/scripts");
    Script("#!/bin/sh\necho 'script output'\n");
  }
  void Script(const std::string& text) {
    const auto path = root_ / "vtrl/scripts/logFunctions.sh";
    test::WriteText(path, text);
    // The file has to be executable for the download to run it as a script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Recorder Get(FileRequest request) {
    Recorder rec;
    // `rec` is a local, so the download must be done with it on return; the tests look at the
    // answers straight away.
    Download(request, logs_, rec);
    return rec;
  }

  test::SimRoot root_{"files"};
  LogFiles logs_;
};

TEST_F(DownloadTest, APlainFileArrivesInPartsAndAnEmptyOneAsAFinalAnswerOnly) {
  const std::string data = Pattern(10000);
  test::WriteText(root_ / "data.bin", data);
  Recorder rec = Get({.stream_id = "s", .target = "NULL", .path = (root_ / "data.bin").string()});
  EXPECT_EQ(rec.Sizes(), (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(rec.Joined(), data);
  EXPECT_EQ(rec.finals, 1);
  EXPECT_TRUE(rec.errors.empty());

  test::WriteText(root_ / "empty", "");
  // Assigning a fresh recorder drops the first download's answers, so the single final answer
  // below belongs to the empty file.
  rec = Get({.target = "NULL", .path = (root_ / "empty").string()});
  EXPECT_TRUE(rec.parts.empty());
  EXPECT_EQ(rec.finals, 1);
}

TEST_F(DownloadTest, ZipEntryIsNamedAfterTheLastElementOfThePath) {
  test::WriteText(root_ / "data.bin", "payload");
  Recorder rec = Get({.target = "NULL", .path = (root_ / "data.bin").string(), .compressed = true, .archived = true});
  auto entries = Unzip(rec.Joined());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "data.bin");
  EXPECT_EQ(entries[0].data, "payload");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(rec.finals, 1);
}

TEST_F(DownloadTest, WhatCannotBeReadGetsAnErrorAnswerAtOnce) {
  const std::string dir = root_.string();
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a download
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<FileRequest, std::string>> cases = {
      {{.target = "NULL", .path = dir + "/missing"}, "Cannot open file: open " + dir + "/missing: no such file or directory"},
      {{.target = "NULL", .path = dir}, "Cannot open file: open " + dir + ": is a directory"},
      {{.target = "NULL", .path = dir + "/fifo"}, "Cannot open file: open " + dir + "/fifo: not a regular file"},
      {{.target = "NULL", .path = "/dev/zero", .archived = true}, "Cannot open file: open /dev/zero: not a regular file"},
      {{.target = "SOMETHING"}, "Unknown request target"},
  };
  // An error answer takes the place of the final one: a request that fails gets no parts and no
  // final answer.
  for (const auto& [request, error] : cases) {
    Recorder rec = Get(request);
    EXPECT_EQ(rec.errors, std::vector<std::string>{error});
    EXPECT_TRUE(rec.parts.empty());
    EXPECT_EQ(rec.finals, 0);
  }
}

TEST_F(DownloadTest, LogsAreTheScriptOutputThenRotatedOldestFirstThenTheCurrentLog) {
  test::WriteText(root_ / "vtrl/logs/messages", "current\n");
  test::WriteText(root_ / "vtrl/logs/messages.0", "rotated 0\n");
  test::WriteText(root_ / "vtrl/logs/messages.2", "rotated 2\n");  // 1 is missing: adds nothing
  FakeStore store;
  store.config["module"]["lognumfiles"] = "3";
  logs_.InitLogFiles(store);
  // The count of 3 covers the indexes 2, 1 and 0 before the current log. The path plays no part
  // for this target.
  Recorder rec = Get({.target = "GATEWAY_LOGS", .path = "/ignored"});
  EXPECT_EQ(rec.Joined(), "script output\nrotated 2\nrotated 0\ncurrent\n");
  EXPECT_EQ(rec.finals, 1);

  // ZIP of the logs: the entry is "messages.txt".
  rec = Get({.target = "GATEWAY_LOGS", .archived = true});
  auto entries = Unzip(rec.Joined());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "messages.txt");

  // The script prints something before it fails. That output must not be sent, since the request
  // is answered by the error alone.
  Script("#!/bin/sh\necho partial\nexit 3\n");
  rec = Get({.target = "GATEWAY_LOGS"});
  EXPECT_EQ(rec.errors, std::vector<std::string>{"Cannot open logs: exit status 3"});
  EXPECT_TRUE(rec.parts.empty());
}

TEST_F(DownloadTest, AFailedSendEndsTheDownloadWithAnErrorAnswerAndNoFinalOne) {
  // Noise, because the compressed run also needs more than one part: the failure is set for the
  // second, and repetitive text could shrink to fit into the first.
  test::WriteText(root_ / "data.bin", Noise(50000));
  for (bool compressed : {false, true}) {
    Recorder rec;
    rec.fail_part = 1;
    Download({.target = "NULL", .path = (root_ / "data.bin").string(), .compressed = compressed}, logs_, rec);
    EXPECT_EQ(rec.errors, std::vector<std::string>{"link closed"}) << compressed;
    EXPECT_EQ(rec.parts.size(), 1u);  // nothing after the failure, not even the archive's end
    EXPECT_EQ(rec.finals, 0);
  }
}

}  // namespace
}  // namespace agent::files
