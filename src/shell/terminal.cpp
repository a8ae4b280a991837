#include "shell/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace agent::shell {

namespace asio = boost::asio;

// How the login process ended, as the process runner tells it (from whichever thread reaps it).
struct Ending {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  int status = 0;
  std::function<void()> notify;  // hands the news to the loop; cleared when the terminal goes
};

struct Terminal::State {
  explicit State(asio::io_context& ioc) : master(ioc) {}
  asio::posix::stream_descriptor master;  // loop thread only once opened
  std::array<char, kReadSize> buf{};
  pid_t pid = -1;
  std::shared_ptr<Ending> ending = std::make_shared<Ending>();
  bool exit_seen = false;          // loop thread only
  std::function<void()> on_exit;   // loop thread only
};

namespace {

Error TerminalError(const char* op, int e) { return SysError(op, e); }

Error FromAsio(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? Error("EOF") : Error(ec.message());
}

}  // namespace

Terminal::Terminal(platform::IoLoop& loop, std::shared_ptr<State> state) : loop_(loop), state_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::Open(platform::IoLoop& loop, const std::string& login) {
  platform::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Fail(TerminalError("open /dev/ptmx", errno));
  if (grantpt(master.get()) != 0) return Fail(TerminalError("grantpt", errno));
  if (unlockpt(master.get()) != 0) return Fail(TerminalError("unlockpt", errno));
  std::array<char, 128> name{};
  if (int rc = ptsname_r(master.get(), name.data(), name.size()); rc != 0) return Fail(TerminalError("ptsname", rc));
  const winsize size{static_cast<unsigned short>(kInitialRows), static_cast<unsigned short>(kInitialColumns), 0, 0};
  if (ioctl(master.get(), TIOCSWINSZ, &size) != 0) return Fail(TerminalError("ioctl TIOCSWINSZ", errno));

  auto state = std::make_shared<State>(loop.Context());
  std::weak_ptr<Ending> weak_ending = state->ending;
  std::weak_ptr<State> weak_state = state;
  state->ending->notify = [&loop, weak_state] {
    loop.Post([weak_state] {
      auto s = weak_state.lock();
      if (!s || s->exit_seen) return;
      s->exit_seen = true;
      if (auto fn = std::move(s->on_exit)) fn();
    });
  };
  platform::Command cmd;
  cmd.argv = {login, "-p", "-h", "support"};
  cmd.env = std::vector<std::string>{"TERM=xterm"};
  cmd.terminal = name.data();
  cmd.on_exit = [weak_ending](int wstatus) {
    auto ending = weak_ending.lock();
    if (!ending) return;
    std::lock_guard lock(ending->m);
    ending->ended = true;
    ending->status = wstatus;
    ending->cv.notify_all();
    if (ending->notify) ending->notify();  // only posts
  };
  auto pid = platform::Spawn(cmd);
  if (!pid) return Fail(pid.error());
  state->pid = *pid;
  Result<void> assigned = loop.Call([&]() -> Result<void> {
    boost::system::error_code ec;
    state->master.assign(master.get(), ec);
    if (ec) return Fail(FromAsio(ec));
    master.release();
    return {};
  });
  auto terminal = std::unique_ptr<Terminal>(new Terminal(loop, std::move(state)));
  if (!assigned) return Fail(assigned.error());  // the terminal's end kills the login again
  return terminal;
}

Terminal::~Terminal() {
  (void)Close();
  std::lock_guard lock(state_->ending->m);
  state_->ending->notify = nullptr;
}

pid_t Terminal::Pid() const { return state_->pid; }

Result<void> Terminal::Close() {
  platform::SignalChild(state_->pid, SIGKILL);  // nothing when it is reaped already
  return loop_.Call([&]() -> Result<void> {
    if (!state_->master.is_open()) return Fail("invalid argument");
    boost::system::error_code ec;
    state_->master.close(ec);
    if (ec) return Fail(FromAsio(ec));
    return {};
  });
}

Result<void> Terminal::SetSize(int columns, int rows) {
  if (columns < 0 || rows < 0 || columns > USHRT_MAX || rows > USHRT_MAX) return Fail("invalid argument");
  return loop_.Call([&]() -> Result<void> {
    if (!state_->master.is_open()) return Fail("invalid argument");
    const winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    if (ioctl(state_->master.native_handle(), TIOCSWINSZ, &size) != 0) return Fail(TerminalError("ioctl", errno));
    return {};
  });
}

Result<void> Terminal::Wait() {
  Ending& ending = *state_->ending;
  std::unique_lock lock(ending.m);
  ending.cv.wait(lock, [&] { return ending.ended; });
  std::string text = platform::DescribeWaitStatus(ending.status);
  if (text.empty()) return {};
  return Fail(std::move(text));
}

void Terminal::AsyncRead(std::function<void(Result<std::string_view>)> done) {
  auto state = state_;
  if (!state->master.is_open()) {
    loop_.Post([done = std::move(done)] { done(Fail("invalid argument")); });
    return;
  }
  state->master.async_read_some(asio::buffer(state->buf),
                                [state, done = std::move(done)](boost::system::error_code ec, size_t n) {
                                  if (ec) return done(Fail(FromAsio(ec)));
                                  done(std::string_view(state->buf.data(), n));
                                });
}

void Terminal::AsyncWrite(std::string data, std::function<void(Result<void>)> done) {
  auto state = state_;
  if (!state->master.is_open()) {
    loop_.Post([done = std::move(done)] { done(Fail("invalid argument")); });
    return;
  }
  auto owned = std::make_shared<std::string>(std::move(data));
  asio::async_write(state->master, asio::buffer(*owned),
                    [state, owned, done = std::move(done)](boost::system::error_code ec, size_t) {
                      if (ec) return done(Fail(FromAsio(ec)));
                      done(Result<void>());
                    });
}

void Terminal::OnExit(std::function<void()> fn) {
  if (state_->exit_seen) {
    loop_.Post(std::move(fn));
    return;
  }
  state_->on_exit = std::move(fn);
}

}  // namespace agent::shell
