// Readers that a download is built from: a file, a text held in memory, one reader made of
// several (Concat) and a reader that opens its source on first use (LazyReader).
//
// A read fills what it can of the caller's buffer and says how it ended: more may follow, the end
// of input was reached, or it failed. A reader that holds something to release (a descriptor, the
// readers it is made of) is a ReadCloser.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace agent::files {

struct ReadResult {
  size_t count = 0;            // bytes placed at the start of the buffer
  bool eof = false;            // the end of input: nothing follows
  std::optional<Error> error;  // the read failed (after `count` bytes)

  static ReadResult End(size_t count = 0) { return {count, true, std::nullopt}; }
  static ReadResult Failed(size_t count, Error e) { return {count, false, std::move(e)}; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Result<void> Close() = 0;
};

// Closes the reader when it can be closed (a ReadCloser), ignoring the result.
void TryClose(Reader& reader);

// The bytes of a text, then the end of input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A regular file opened for reading.
class FileReader final : public ReadCloser {
 public:
  // Opens without blocking, and only a regular file (platform::OpenInputFile): a FIFO, a device
  // or a directory in the path's place is refused at once.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);

  ReadResult Read(std::span<char> buf) override;
  Result<void> Close() override;

 private:
  explicit FileReader(platform::InputFile file) : file_(std::move(file)) {}
  platform::InputFile file_;
};

// One reader made of several, read one after another.
class Concat final : public ReadCloser {
 public:
  explicit Concat(std::vector<std::unique_ptr<Reader>> readers) : readers_(std::move(readers)) {}

  // Fills the whole buffer if it can: a reader at its end is closed (TryClose) and the next one
  // goes on; any failure is returned at once with the count so far; with no reader left the
  // count so far comes with the end of input.
  ReadResult Read(std::span<char> buf) override;
  // Closes (TryClose) every reader not yet used up and marks them all used; always succeeds.
  Result<void> Close() override;

 private:
  std::vector<std::unique_ptr<Reader>> readers_;
  size_t current_ = 0;
};

std::unique_ptr<Concat> NewConcat(std::vector<std::unique_ptr<Reader>> readers);

// Gives the source of a LazyReader.
using Opener = std::function<Result<std::unique_ptr<Reader>>()>;

// A reader that opens its source on the first read. New -> Open -> Closed, or New -> Closed.
class LazyReader final : public ReadCloser {
 public:
  enum class State { New = 0, Open = 1, Closed = 2 };

  explicit LazyReader(Opener opener) : opener_(std::move(opener)) {}

  // New: opens the source (a failure is returned and the next read tries again), then reads.
  // Open: reads; at the source's end the reader closes itself and gives the count with the
  // result of that close in place of the end of input. Closed: the end of input.
  ReadResult Read(std::span<char> buf) override;
  // New: Closed without opening. Open: Closed, closing the source (its result). Closed: nothing.
  Result<void> Close() override;

  State state() const { return state_; }

 private:
  Opener opener_;
  State state_ = State::New;
  std::unique_ptr<Reader> source_;
};

std::unique_ptr<LazyReader> NewLazyReader(Opener opener);

}  // namespace agent::files
