#include "files/parts.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

// libarchive's writers name this helper for entries they cannot hold; its own definition sits in
// the object of libarchive's format table, which would link every writer it knows (7-Zip, XAR with
// libxml2, ...) into the agent. The agent only writes regular files, which every writer holds, so
// this stands in for it and keeps the table out.
extern "C" void __archive_write_entry_filetype_unsupported(struct archive* a, struct archive_entry* entry,
                                                           const char* format) {
  archive_set_error(a, EINVAL, "%s: %s format cannot archive this file type",
                    archive_entry_pathname(entry), format);
}

namespace agent::files {

Result<void> PartWriter::Write(std::string_view data) {
  if (closed_) return Fail("write on a closed part writer");
  while (!data.empty()) {
    if (used_ == 0 && data.size() >= buf_.size()) {
      // A whole part in the caller's bytes goes out from there.
      if (auto sent = answers_.SendPart(data.substr(0, buf_.size())); !sent) return sent;
      data.remove_prefix(buf_.size());
      continue;
    }
    const size_t n = std::min(data.size(), buf_.size() - used_);
    std::copy_n(data.data(), n, buf_.data() + used_);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == buf_.size()) {
      used_ = 0;
      if (auto sent = answers_.SendPart(std::string_view(buf_.data(), buf_.size())); !sent) return sent;
    }
  }
  return {};
}

Result<void> PartWriter::Close() {
  if (closed_) return {};
  if (used_ > 0) (void)answers_.SendPart(std::string_view(buf_.data(), std::exchange(used_, 0)));
  closed_ = true;
  return answers_.SendFinal();
}

ArchiveWriter::ArchiveWriter(Writer& out) : out_(out), a_(archive_write_new()) {}

ArchiveWriter::~ArchiveWriter() {
  // Freeing an archive that is still open closes it, which writes its remaining bytes: only a
  // closed one is freed here.
  if (a_ != nullptr && !closed_) (void)Close();
  if (a_ != nullptr) archive_write_free(a_);
}

Error ArchiveWriter::failure(std::string_view what) {
  if (out_error_) return *out_error_;
  const char* text = archive_error_string(a_);
  return Error(text != nullptr ? std::string(text) : std::string(what));
}

ssize_t ArchiveWriter::Forward(struct archive* a, void* self, const void* buf, size_t n) {
  auto* writer = static_cast<ArchiveWriter*>(self);
  auto written = writer->out_.Write(std::string_view(static_cast<const char*>(buf), n));
  if (!written) {
    writer->out_error_ = written.error();
    archive_set_error(a, EIO, "%s", written.error().text().c_str());
    return -1;
  }
  return static_cast<ssize_t>(n);
}

Result<void> ArchiveWriter::open(const std::string& entry_name) {
  // No padding after the last bytes: the archive ends where its data ends.
  if (archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
      archive_write_open2(a_, this, nullptr, &ArchiveWriter::Forward, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(failure("cannot open the archive"));
  }
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  if (!entry) return Fail("out of memory");
  archive_entry_set_pathname(entry.get(), entry_name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  // The size is left unknown: the data is streamed and its length is written after it.
  // A warning (a name that does not convert to the archive's character set) still adds the entry,
  // with the name's bytes as they are.
  if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) return Fail(failure("cannot add the entry"));
  return {};
}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::Gzip(Writer& out) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(out));
  if (w->a_ == nullptr) return Fail("out of memory");
  // One nameless stream of raw data through the gzip filter.
  if (archive_write_set_format_raw(w->a_) != ARCHIVE_OK || archive_write_add_filter_gzip(w->a_) != ARCHIVE_OK) {
    return Fail(w->failure("gzip is not available"));
  }
  if (auto opened = w->open("data"); !opened) return Fail(opened.error());
  return w;
}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::Zip(Writer& out, const std::string& entry, bool deflate) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(out));
  if (w->a_ == nullptr) return Fail("out of memory");
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK ||
      (deflate ? archive_write_zip_set_compression_deflate(w->a_)
               : archive_write_zip_set_compression_store(w->a_)) != ARCHIVE_OK) {
    return Fail(w->failure("zip is not available"));
  }
  if (auto opened = w->open(entry); !opened) return Fail(opened.error());
  return w;
}

Result<void> ArchiveWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return Fail(failure("cannot write the archive"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> ArchiveWriter::Close() {
  if (std::exchange(closed_, true)) return {};
  if (archive_write_close(a_) != ARCHIVE_OK) return Fail(failure("cannot finish the archive"));
  return {};
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace agent::files
