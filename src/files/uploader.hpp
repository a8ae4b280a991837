// The file uploader: file and log retrieval sessions on the service's "/files" endpoint.
//
// The service opens a session over the management link ("OpenFileStreamSession" with a stream
// id); the uploader dials "/files" for it, and on that connection answers each GetFile request
// (an Avro envelope) with the file's parts and a final answer. One task per connection reads its
// requests and handles them one after another; the session's timers run on the I/O loop: a
// session that gets no GetFile within a minute, or that is older than ten minutes, is closed.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "files/logs.hpp"
#include "msg/message.hpp"
#include "net/tls.hpp"
#include "platform/io_loop.hpp"
#include "sys/system.hpp"
#include "util/chan.hpp"

namespace agent::files {

struct UploaderTiming {
  // A session without a GetFile request within this time is closed.
  std::chrono::steady_clock::duration get_file_wait = std::chrono::seconds(60);
  // A session is closed this long after it was opened.
  std::chrono::steady_clock::duration session_limit = std::chrono::seconds(600);
  // The whole dial of "/files", upgrade included.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  // A peer that does not take an answer within this time loses its session.
  std::chrono::steady_clock::duration write_deadline = std::chrono::seconds(30);
};

// Sessions open at once; beyond it an open is refused.
inline constexpr size_t kMaxFileSessions = 16;
// Read and write limits of the "/files" connection.
inline constexpr size_t kMaxMessageSize = 4096;

// FileUploader: both operations do their work and send their reply on the calling task.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  virtual void CloseSession(const msg::Message& request) = 0;
  virtual void OpenSession(const msg::Message& request) = 0;
  // Closes every session and waits for their tasks (the agent's stop, and tests).
  virtual void Stop() = 0;
};

// `url` is the "/files" endpoint; `logs` gives the number of rotated log files. `loop`, `system`
// and `logs` must outlive the uploader.
std::unique_ptr<FileUploader> NewFileUploader(std::string url, net::TlsConfig tls, sys::System& system,
                                              util::Chan<msg::Record> send, platform::IoLoop& loop,
                                              const LogFiles& logs, UploaderTiming timing = {});

// The Avro binary encoding of a GetFileResponse record carrying one part of a file ("streamId" and
// "filePart" set, "progress" and "error" null), in three pieces so that the part is not copied on
// its way: the bytes before the part's own (written into `head`), the part, and the bytes after it.
std::array<std::string_view, 3> GetFileResponsePart(std::string_view stream_id, std::string_view part,
                                                    std::string& head);

// The "/files" URL of a session: the client id and the stream id escaped as query values.
std::string SessionUrl(const std::string& files_url, std::string_view client_id, std::string_view stream_id);

}  // namespace agent::files
