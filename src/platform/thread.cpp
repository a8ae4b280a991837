#include "platform/thread.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace agent::platform {
namespace {

struct StartInfo {
  std::string name;
  std::function<void()> fn;
};

void* Trampoline(void* arg) {
  std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(arg));
  pthread_setname_np(pthread_self(), info->name.c_str());
  info->fn();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() { Join(); }

Result<Thread> Thread::Start(std::string name, std::function<void()> fn, size_t stack) {
  name.resize(std::min<size_t>(name.size(), 15));  // what the kernel keeps
  auto info = std::make_unique<StartInfo>(StartInfo{name, std::move(fn)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Fail(SysError("pthread_attr_init", rc));
  pthread_attr_setstacksize(&attr, stack);
  Thread t;
  const int rc = pthread_create(&t.handle_, &attr, Trampoline, info.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(SysError(fmt::format("start thread {}", name), rc));
  info.release();  // the thread owns it now, and may have ended already
  // Named here as well as by itself, so that it carries its name from the moment it is handed
  // over (whoever counts threads by name sees it at once).
  pthread_setname_np(t.handle_, name.c_str());
  t.started_ = true;
  return t;
}

void Thread::Join() {
  if (!started_) return;
  started_ = false;
  pthread_join(handle_, nullptr);
}

void Thread::Detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(handle_);
}

bool Thread::IsCurrent() const { return started_ && pthread_equal(handle_, pthread_self()); }

}  // namespace agent::platform
