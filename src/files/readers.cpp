/*
 * Supplies the bytes of a download from memory, from files and from chains of both, reporting the
 * end or a failure next to the byte count. Concat reads one reader to its end, closes it and moves
 * on, while LazyReader delays the opening until its turn comes. Bytes placed before an end or a
 * failure are still counted, so a caller uses the count first and looks at the flags after.
 */
#include "files/readers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace agent::files {

void TryClose(Reader& reader) {
  if (auto* closer = dynamic_cast<ReadCloser*>(&reader)) (void)closer->Close();
}

ReadResult StringReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  // The end comes together with the last bytes: a text of 10 read through a buffer of 4 gives 4,
  // 4, then 2 with the end.
  if (pos_ == text_.size()) return ReadResult::End(n);
  return {n};
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  auto file = platform::OpenInputFile(path);
  if (!file) return Fail(file.error());
  return std::unique_ptr<FileReader>(new FileReader(std::move(*file)));
}

ReadResult FileReader::Read(std::span<char> buf) {
  if (!file_.fd) return ReadResult::Failed(0, SysError("read", file_.path, EBADF));
  for (;;) {
    const ssize_t n = ::read(file_.fd.get(), buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n)};
    // With an empty buffer a result of 0 says nothing about the end of the file.
    if (n == 0) return buf.empty() ? ReadResult{} : ReadResult::End();
    if (errno != EINTR) return ReadResult::Failed(0, SysError("read", file_.path, errno));
  }
}

Result<void> FileReader::Close() {
  if (!file_.fd) return {};
  // The descriptor is given up before the close, so a failed close is not tried again on a number
  // that may be in use elsewhere.
  if (::close(file_.fd.release()) != 0) return Fail(SysError("close", file_.path, errno));
  return {};
}

ReadResult Concat::Read(std::span<char> buf) {
  size_t count = 0;
  while (count < buf.size()) {
    if (current_ >= readers_.size()) return ReadResult::End(count);
    Reader& reader = *readers_[current_];
    ReadResult r = reader.Read(buf.subspan(count));
    count += r.count;
    // current_ stays on the failed reader, so a later Close still closes it.
    if (r.error) return ReadResult::Failed(count, std::move(*r.error));
    if (r.eof) {
      TryClose(reader);
      ++current_;
    }
  }
  return {count};
}

Result<void> Concat::Close() {
  for (; current_ < readers_.size(); ++current_) TryClose(*readers_[current_]);
  return {};
}

std::unique_ptr<Concat> NewConcat(std::vector<std::unique_ptr<Reader>> readers) {
  return std::make_unique<Concat>(std::move(readers));
}

ReadResult LazyReader::Read(std::span<char> buf) {
  if (state_ == State::Closed) return ReadResult::End();
  if (state_ == State::New) {
    auto opened = opener_();
    if (!opened) return ReadResult::Failed(0, std::move(opened.error()));
    source_ = std::move(*opened);
    state_ = State::Open;
  }
  ReadResult r = source_->Read(buf);
  if (!r.eof) return r;
  auto closed = Close();
  if (!closed) return ReadResult::Failed(r.count, std::move(closed.error()));
  // The next read finds the state Closed and reports the end, so Concat needs one more read before
  // it moves on.
  return {r.count};
}

Result<void> LazyReader::Close() {
  const State was = std::exchange(state_, State::Closed);
  if (was != State::Open) return {};
  auto source = std::move(source_);
  if (auto* closer = dynamic_cast<ReadCloser*>(source.get())) return closer->Close();
  return {};
}

std::unique_ptr<LazyReader> NewLazyReader(Opener opener) { return std::make_unique<LazyReader>(std::move(opener)); }

}  // namespace agent::files
