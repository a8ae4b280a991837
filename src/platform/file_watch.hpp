// A file-system change watch on the I/O loop: one inotify instance, waited on through the loop
// (no thread of its own), that hands every event it reads to a callback on the loop. The owner
// adds the paths it wants (a file, or a directory for the entries in it) with the kinds of event
// it wants (IN_* bits), and keeps its own meaning of the events: debounce, filtering by name.
//
// Nothing accumulates here: events are read 4 KiB at a time as the descriptor becomes readable and
// handed on at once; the kernel's queue is the only buffer, and its overflow comes as an event
// with IN_Q_OVERFLOW.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace agent::platform {

class IoLoop;

class FileWatch {
 public:
  struct Event {
    uint32_t mask = 0;
    // The entry of a watched directory the event is about; empty for the watched path itself.
    std::string_view name;
  };
  // Both run on the loop and must not block. After a read error (it is handed to on_error, which
  // may be empty) the watch delivers nothing more.
  using EventCallback = std::function<void(const Event&)>;
  using ErrorCallback = std::function<void(const Error&)>;

  // A watch on `loop`, which must outlive it, with no path yet. Error: "inotify_init1: ...".
  static Result<FileWatch> Open(IoLoop& loop, EventCallback on_event, ErrorCallback on_error = {});

  FileWatch(FileWatch&&) noexcept = default;
  FileWatch& operator=(FileWatch&&) noexcept;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  // Cancels.
  ~FileWatch();

  // Watches `path` for the events of `mask`. Error: "inotify_add_watch <path>: ...".
  Result<void> Add(const std::string& path, uint32_t mask);

  // Once it returns no callback runs, not even for the rest of the events already read. Safe from
  // the callbacks themselves (the watch may also be destroyed there) and from any thread.
  void Cancel();

 private:
  struct State;
  explicit FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // also held by a read in progress
};

}  // namespace agent::platform
