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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
  platform::UniqueFd slave;               // the device's own hold on the terminal; loop only
  std::array<char, kReadSize> buf{};
  pid_t pid = -1;
  std::shared_ptr<Ending> ending = std::make_shared<Ending>();
  // Loop thread only.
  bool exited = false;   // the login has ended: reading takes what is left, without waiting
  bool reading = false;  // a read waits for output
  asio::cancellation_signal stop_reading;  // ends that wait once the login has ended
};

namespace {

Error TerminalError(const char* op, int e) { return SysError(op, e); }

Error FromAsio(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? Error("EOF") : Error(ec.message());
}

// After the login's end: what the terminal still holds, without waiting. Once it holds nothing
// (or no process has it open any more), reading is at its end. When nothing is ready, the
// kernel first moves output still on its way into the terminal, so none of what the login's
// processes wrote before they ended is left behind.
Result<std::string_view> ReadLeft(asio::posix::stream_descriptor& master, std::array<char, kReadSize>& buf) {
  ssize_t n;
  do {
    n = ::read(master.native_handle(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) return std::string_view(buf.data(), static_cast<size_t>(n));
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return Fail("EOF");
  return Fail(TerminalError("read", errno));
}

}  // namespace

Terminal::Terminal(platform::IoLoop& loop, std::shared_ptr<State> state) : loop_(loop), state_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::Open(platform::IoLoop& loop, const std::string& login) {
  // Non-blocking: after the login's end, reading takes only what is there.
  platform::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return Fail(TerminalError("open /dev/ptmx", errno));
  if (grantpt(master.get()) != 0) return Fail(TerminalError("grantpt", errno));
  if (unlockpt(master.get()) != 0) return Fail(TerminalError("unlockpt", errno));
  std::array<char, 128> name{};
  if (int rc = ptsname_r(master.get(), name.data(), name.size()); rc != 0) return Fail(TerminalError("ptsname", rc));
  const winsize size{static_cast<unsigned short>(kInitialRows), static_cast<unsigned short>(kInitialColumns), 0, 0};
  if (ioctl(master.get(), TIOCSWINSZ, &size) != 0) return Fail(TerminalError("ioctl TIOCSWINSZ", errno));
  // Opened before the login starts, so that the terminal is never without a holder.
  platform::UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return Fail(SysError("open", name.data(), errno));

  auto state = std::make_shared<State>(loop.Context());
  state->slave = std::move(slave);
  std::weak_ptr<Ending> weak_ending = state->ending;
  std::weak_ptr<State> weak_state = state;
  state->ending->notify = [&loop, weak_state] {
    loop.Post([weak_state] {
      auto s = weak_state.lock();
      if (!s || s->exited) return;
      s->exited = true;
      // A read waiting for output would wait for good if some other process kept the terminal
      // open: it ends, and its reader takes what is left instead.
      if (s->reading && s->master.is_open()) s->stop_reading.emit(asio::cancellation_type::all);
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
    state_->slave.reset();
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
  if (state->exited) {
    loop_.Post([state, done = std::move(done)] {
      if (!state->master.is_open()) return done(Fail("invalid argument"));
      done(ReadLeft(state->master, state->buf));
    });
    return;
  }
  state->reading = true;
  state->master.async_read_some(
      asio::buffer(state->buf),
      asio::bind_cancellation_slot(
          state->stop_reading.slot(), [state, done = std::move(done)](boost::system::error_code ec, size_t n) {
            state->reading = false;
            if (ec == asio::error::operation_aborted && state->exited && state->master.is_open()) {
              return done(ReadLeft(state->master, state->buf));
            }
            if (ec) return done(Fail(FromAsio(ec)));
            done(std::string_view(state->buf.data(), n));
          }));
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

}  // namespace agent::shell
