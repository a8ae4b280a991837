#include "files/download.hpp"

#include <memory>

#include "log/log.hpp"

namespace agent::files {
namespace {

// Read at once from the source: its reads fill the buffer where they can.
constexpr size_t kCopyBuffer = 8 * kMaxPartSize;

Result<void> Copy(Reader& source, Writer& sink) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    ReadResult r = source.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (r.count > 0) {
      if (auto written = sink.Write(std::string_view(buf.get(), r.count)); !written) return written;
    }
    if (r.error) return Fail(std::move(*r.error));
    if (r.eof) return {};
  }
}

// The source of the request and its download name, or the error answered.
Result<std::unique_ptr<Reader>> OpenSource(const FileRequest& request, const LogFiles& logs, std::string& name) {
  if (request.target == "NULL") {
    auto file = FileReader::Open(request.path);
    if (!file) return Fail(fmt::format("Cannot open file: {}", file.error()));
    name = request.path;
    return std::unique_ptr<Reader>(std::move(*file));
  }
  if (request.target == "GATEWAY_LOGS") {
    auto opened = OpenLogs(logs);
    if (!opened) return Fail(fmt::format("Cannot open logs: {}", opened.error()));
    name = kLogsDownloadName;
    return std::unique_ptr<Reader>(std::move(*opened));
  }
  return Fail("Unknown request target");
}

}  // namespace

void Download(const FileRequest& request, const LogFiles& logs, Answers& answers) {
  std::string name;
  auto source = OpenSource(request, logs, name);
  if (!source) {
    LOG_ERROR(source.error().text());
    answers.SendError(source.error().text());
    return;
  }

  PartWriter parts(answers);
  // Something went wrong after the source was open: the error answer takes the final one's place.
  const auto fail = [&](const std::string& text) {
    answers.SendError(text);
    parts.Abort();
  };

  std::unique_ptr<ArchiveWriter> chain;
  if (request.archived) {
    auto zip = ArchiveWriter::Zip(parts, BaseName(name), request.compressed);
    if (!zip) {
      LOG_ERRORF("Unable to zip file: {}", zip.error());
      fail(fmt::format("Unable to zip file: {}", zip.error()));
      TryClose(**source);
      return;
    }
    chain = std::move(*zip);
  } else if (request.compressed) {
    auto gzip = ArchiveWriter::Gzip(parts);
    if (!gzip) {
      LOG_ERRORF("Error executing request: {}", gzip.error());
      fail(gzip.error().text());
      TryClose(**source);
      return;
    }
    chain = std::move(*gzip);
  }

  LOG_DEBUG("Executing request...");
  bool failed = false;
  if (auto copied = Copy(**source, chain ? static_cast<Writer&>(*chain) : parts); !copied) {
    LOG_ERRORF("Error executing request: {}", copied.error());
    fail(copied.error().text());
    failed = true;
  }
  // The archive's last bytes go into the part writer before its last part and final answer. An
  // archive that could not be finished is not announced as complete.
  if (chain) {
    if (auto finished = chain->Close(); !finished && !failed) {
      LOG_ERRORF("Error executing request: {}", finished.error());
      fail(finished.error().text());
    }
  }
  (void)parts.Close();
  TryClose(**source);
}

}  // namespace agent::files
