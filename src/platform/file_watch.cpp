#include "platform/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"
#include "platform/io_loop.hpp"

namespace agent::platform {

// Shared by the owner and a read in progress, so that the owner may let go of the watch from a
// callback. Touched on the loop only, but for the creation.
struct FileWatch::State {
  State(IoLoop& l, UniqueFd fd, EventCallback event, ErrorCallback error)
      : loop(l), notifier(std::move(fd)), on_event(std::move(event)), on_error(std::move(error)) {}

  void onReadable();
  void cancel();

  IoLoop& loop;
  UniqueFd notifier;  // declared before `readable`, which lets go of it first
  const EventCallback on_event;
  const ErrorCallback on_error;
  std::unique_ptr<ReadableWatch> readable;
  bool cancelled = false;
};

void FileWatch::State::cancel() {
  if (cancelled) return;
  cancelled = true;
  readable->Cancel();
}

void FileWatch::State::onReadable() {
  alignas(inotify_event) char buf[4096];
  while (!cancelled) {
    const ssize_t len = ::read(notifier.get(), buf, sizeof buf);
    if (len <= 0) {
      if (len < 0 && errno == EINTR) continue;
      if (len == 0 || errno != EAGAIN) {
        // The notifier is unusable: nothing more comes from it.
        const Error error = len == 0 ? Error("read: end of file") : SysError("read", errno);
        cancel();
        if (on_error) on_error(error);
      }
      return;
    }
    for (ssize_t at = 0; at < len && !cancelled;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      on_event({.mask = event->mask, .name = event->len > 0 ? std::string_view(event->name) : std::string_view()});
    }
  }
}

Result<FileWatch> FileWatch::Open(IoLoop& loop, EventCallback on_event, ErrorCallback on_error) {
  UniqueFd notifier(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notifier) return Fail(SysError("inotify_init1", errno));
  auto state = std::make_shared<State>(loop, std::move(notifier), std::move(on_event), std::move(on_error));
  // Made on the loop, so that no read can run before `readable` is set.
  loop.Call([&] {
    state->readable = std::make_unique<ReadableWatch>(loop, state->notifier.get(),
                                                      [weak = std::weak_ptr<State>(state)] {
                                                        if (auto held = weak.lock()) held->onReadable();
                                                      });
  });
  return FileWatch(std::move(state));
}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

FileWatch::~FileWatch() { Cancel(); }

Result<void> FileWatch::Add(const std::string& path, uint32_t mask) {
  if (!state_) return Fail("inotify_add_watch: no watch");
  if (::inotify_add_watch(state_->notifier.get(), path.c_str(), mask) < 0) {
    return Fail(SysError("inotify_add_watch", path, errno));
  }
  return {};
}

void FileWatch::Cancel() {
  if (!state_) return;
  State* state = state_.get();
  state->loop.Call([state] { state->cancel(); });
}

}  // namespace agent::platform
