// Stand-ins for the management link in tests: a link the test feeds and watches, and a dialer
// whose dials the test completes, fails or leaves hanging.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "conn/conn.hpp"
#include "net/ws_link.hpp"
#include "util/chan.hpp"

namespace agent::conn {

// A link whose reads the test feeds and whose writes it sees.
class FakeLink final : public Link {
 public:
  Result<Frame> Read() override {
    auto data = util::Recv(incoming);
    auto closed = util::Recv(closed_);
    if (util::Select(data, closed) != 0 || !data.value) return Fail("use of closed network connection");
    return Frame{*data.value, false};
  }
  Result<void> Write(std::string_view data, bool, Clock::time_point) override {
    ++write_calls;
    if (hold_writes) {
      auto closed = util::Recv(closed_);
      util::Select(closed);
      return Fail("Bad file descriptor");
    }
    {
      std::lock_guard lock(m_);
      if (write_error) return Fail(*write_error);
    }
    if (closed_.closed()) return Fail("use of closed network connection");
    written.try_send(std::string(data));
    return {};
  }
  Result<void> WriteClose(uint16_t code, Clock::time_point) override {
    close_code = code;
    Close();
    return {};
  }
  void SetReadDeadline(Clock::time_point deadline) override { read_deadline = deadline; }
  void Close() override { closed_.close(); }
  bool IsClosed() const { return closed_.closed(); }

  // Every later write fails with this text.
  void FailWrites(std::string text) {
    std::lock_guard lock(m_);
    write_error = std::move(text);
  }

  util::Chan<std::string> incoming{16};
  util::Chan<std::string> written{64};
  std::atomic<int> close_code{0};
  std::atomic<Clock::time_point> read_deadline{};

  std::atomic<int> write_calls{0};
  // Writes wait until the link is closed, then fail.
  std::atomic<bool> hold_writes{false};

 private:
  util::Chan<util::Empty> closed_;
  std::mutex m_;
  std::optional<std::string> write_error;
};

// One dial that the test completes, fails or leaves hanging.
class FakeAttempt final : public DialAttempt {
 public:
  explicit FakeAttempt(std::function<void(Result<Dialed>)> done) : done_(std::move(done)) {}
  void Cancel() override {
    cancelled.close();
    Report(Fail("operation cancelled"));
  }
  void Succeed(std::shared_ptr<FakeLink> link) { Report(Dialed{std::move(link), "HTTP/1.1 101"}); }
  void Report(Result<Dialed> result) {
    std::function<void(Result<Dialed>)> done;
    {
      std::lock_guard lock(m_);
      done = std::exchange(done_, nullptr);
    }
    if (done) done(std::move(result));
  }
  util::Chan<util::Empty> cancelled;

 private:
  std::mutex m_;
  std::function<void(Result<Dialed>)> done_;
};

class FakeDialer final : public Dialer {
 public:
  explicit FakeDialer(util::Chan<std::shared_ptr<FakeAttempt>> dials) : dials_(std::move(dials)) {}
  std::shared_ptr<DialAttempt> Dial(DialOptions, std::function<void(Result<Dialed>)> done) override {
    auto attempt = std::make_shared<FakeAttempt>(std::move(done));
    dials_.try_send(attempt);
    return attempt;
  }

 private:
  util::Chan<std::shared_ptr<FakeAttempt>> dials_;
};

template <class T>
std::optional<T> RecvWithin(const util::Chan<T>& ch, Clock::duration d) {
  auto r = util::Recv(ch);
  if (util::SelectUntil(Clock::now() + d, r) != 0) return std::nullopt;
  return r.value;
}

}  // namespace agent::conn
