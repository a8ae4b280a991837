#include "platform/io_loop.hpp"

#include <boost/asio/post.hpp>

namespace agent::platform {

namespace asio = boost::asio;

IoLoop::IoLoop() = default;

IoLoop::~IoLoop() { Stop(); }

Result<void> IoLoop::Start() {
  std::lock_guard lock(m_);
  if (running_) return {};
  ioc_.restart();
  work_.emplace(asio::make_work_guard(ioc_));
  auto t = Thread::Start("io", [this] {
    loop_thread_.store(std::this_thread::get_id());
    // A handler that throws is a fault of its own component; the loop serves everyone else on.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
      }
    }
  });
  if (!t) {
    work_.reset();
    return Fail(t.error());
  }
  thread_ = std::move(*t);
  running_ = true;
  return {};
}

void IoLoop::Stop() {
  {
    std::lock_guard lock(m_);
    if (!running_) return;
    running_ = false;
  }
  if (OnLoop()) {  // stopping from a handler: the loop ends after it returns
    ioc_.stop();
    return;
  }
  asio::post(ioc_, [this] { ioc_.stop(); });
  thread_.Join();
  loop_thread_.store({});
  work_.reset();
  // What was posted before the stop but not run yet runs here, so that no Call waits for ever.
  ioc_.restart();
  ioc_.poll();
}

bool IoLoop::OnLoop() const { return loop_thread_.load() == std::this_thread::get_id(); }

void IoLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_);
    if (running_) {
      asio::post(ioc_, std::move(fn));
      return;
    }
  }
  fn();
}

struct ReadableWatch::State {
  State(asio::io_context& ioc, std::function<void()> fn) : sd(ioc), on_readable(std::move(fn)) {}
  asio::posix::stream_descriptor sd;
  std::function<void()> on_readable;
  bool cancelled = false;  // loop thread only
};

ReadableWatch::ReadableWatch(IoLoop& loop, int fd, std::function<void()> on_readable)
    : loop_(loop), state_(std::make_shared<State>(loop.Context(), std::move(on_readable))) {
  loop_.Call([&] {
    boost::system::error_code ec;
    state_->sd.assign(fd, ec);
    if (!ec) Arm(state_);
  });
}

ReadableWatch::~ReadableWatch() { Cancel(); }

void ReadableWatch::Arm(const std::shared_ptr<State>& state) {
  state->sd.async_wait(asio::posix::stream_descriptor::wait_read, [state](boost::system::error_code ec) {
    if (ec || state->cancelled) return;
    state->on_readable();
    if (!state->cancelled) Arm(state);
  });
}

void ReadableWatch::Cancel() {
  loop_.Call([&] {
    if (state_->cancelled) return;
    state_->cancelled = true;
    boost::system::error_code ec;
    state_->sd.cancel(ec);
    state_->sd.release();  // the descriptor belongs to the caller
  });
}

}  // namespace agent::platform
