// The part writer: the bytes of one download cut into parts of 4096 bytes, each sent as an answer
// to the request, then a final answer. And the writers a download may pass through on its way
// there: a gzip stream, or a ZIP archive holding one entry.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/error.hpp"

struct archive;

namespace agent::files {

// Bytes of file data per part.
inline constexpr size_t kMaxPartSize = 4096;

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data`, or fails.
  virtual Result<void> Write(std::string_view data) = 0;
};

// The answers to one request for a file, in the order they are sent: parts, then the final
// answer; or an error answer in place of the final one.
class Answers {
 public:
  virtual ~Answers() = default;
  virtual Result<void> SendPart(std::string_view part) = 0;
  virtual Result<void> SendFinal() = 0;
  virtual void SendError(const std::string& text) = 0;
};

// partWriter: serves one request.
class PartWriter final : public Writer {
 public:
  explicit PartWriter(Answers& answers) : answers_(answers) {}

  // Each time the buffer holds 4096 bytes they go out as a part; a failing send stops the write
  // and is returned. Once closed (or aborted) nothing more is taken.
  Result<void> Write(std::string_view data) override;
  // The buffered bytes, if any, as a last part (a failure of that send is ignored), then the
  // final answer, whose result is returned. Nothing when already closed.
  Result<void> Close();
  // Closes abruptly: no last part and no final answer.
  void Abort() { closed_ = true; }

 private:
  Answers& answers_;
  std::array<char, kMaxPartSize> buf_{};
  size_t used_ = 0;
  bool closed_ = false;
};

// A gzip stream or a ZIP archive made as the data comes and written into `out` at once, with no
// seeking back (what is sent cannot be taken back). Close writes what remains, the archive's
// directory included.
class ArchiveWriter final : public Writer {
 public:
  // A gzip stream at the default compression level.
  static Result<std::unique_ptr<ArchiveWriter>> Gzip(Writer& out);
  // A ZIP archive with one entry named `entry`: compressed with Deflate, or stored as it is.
  static Result<std::unique_ptr<ArchiveWriter>> Zip(Writer& out, const std::string& entry, bool deflate);

  ~ArchiveWriter() override;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  Result<void> Write(std::string_view data) override;
  Result<void> Close();

 private:
  explicit ArchiveWriter(Writer& out);
  Result<void> open(const std::string& entry);
  Error failure(std::string_view what);
  static ssize_t Forward(struct archive* a, void* self, const void* buf, size_t n);

  Writer& out_;
  struct archive* a_ = nullptr;
  std::optional<Error> out_error_;  // why `out` refused the last bytes
  bool closed_ = false;
};

// The last element of a slash-separated path: "b" for "/a/b" and "/a/b/", "/" for "/", "." for "".
std::string BaseName(std::string_view path);

}  // namespace agent::files
