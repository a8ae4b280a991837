/*
 * Reads the GPS device on the I/O loop and passes positions to the configuration service. Bytes go
 * from readable() through the line splitter to onLine() and on to the Updater, which gathers fix,
 * time and date into one state; when that state is due, StateWriter writes it on a thread of its
 * own so that the loop does not wait. The Receiver also reopens the device after a feed ends and
 * drives a periodic check. Its state belongs to the loop thread; the writer's slot and flags are
 * shared under a mutex.
 */
#include "gps/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/thread.hpp"

namespace agent::gps {

// timegm reads the fields as UTC, whatever the local time zone. std::tm counts years from 1900 and
// months from 0, so June 2024 goes in as 124 and 5.
std::chrono::system_clock::time_point TimePointOf(const Date& date, const Time& time) {
  std::tm tm{};
  tm.tm_year = date.Year - 1900;
  tm.tm_mon = date.Month - 1;
  tm.tm_mday = date.Day;
  tm.tm_hour = time.Hour;
  tm.tm_min = time.Min;
  tm.tm_sec = time.Sec;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The fix goes first, so a write triggered by OnFix carries the time and date held from earlier
// sentences.
void Updater::OnSentence(const Sentence& s) {
  if (s.fix) OnFix(*s.fix);
  if (s.time) OnTime(*s.time);
  if (s.date) OnDate(*s.date);
}

void Updater::OnFix(const Fix& fix) {
  current_.fix = fix;
  current_.haveFix = true;
  // Only the first write happens here, as soon as a fix meets a known time and date. After a GGA
  // and then an RMC the state is complete, but it waits for the next GGA or tick. Later fixes just
  // update current_, and OnTick decides about them.
  if (!applied_ && current_.haveTime && current_.haveDate) apply();
}

void Updater::OnTime(const Time& time) {
  current_.time = time;
  current_.haveTime = true;
}

void Updater::OnDate(const Date& date) {
  current_.date = date;
  current_.haveDate = true;
}

void Updater::OnTick() {
  if (current_.isValid() && needsUpdate(current_, last_)) apply();
}

// last_ takes the state handed over, so the next distance is measured from this position.
void Updater::apply() {
  apply_(current_);
  last_ = current_;
  applied_ = true;
}

namespace {

// Writes states through the configuration service off the loop: SetGPSState runs the
// configuration tool. One short-lived thread at a time; a state that arrives while one is being
// written waits in the one slot (a newer state replaces it).
class StateWriter {
 public:
  explicit StateWriter(svc::Config& config) : config_(config) {}
  ~StateWriter() { Stop(); }

  void Submit(const State& state) {
    std::unique_lock lock(m_);
    if (stopped_) return;
    pending_ = state;
    // The running thread looks at the slot again before it ends, so leaving the state there is
    // enough. If B and then C arrive while A is being written, C is written next and B is dropped.
    if (running_) return;
    running_ = true;
    // The lock is released for the join and the start; running_ was set before that, so another
    // Submit in the meantime only fills the slot and starts no second thread.
    platform::Thread done = std::move(thread_);
    lock.unlock();
    if (done.Joinable()) done.Join();  // it has finished its last state and is returning
    auto started = platform::Thread::Start("gpsstate", [this] { run(); });
    lock.lock();
    if (!started) {
      LOG_ERRORF("Unable to write the GPS state: {}", started.error());
      // With no thread to empty the slot, both are reset so that the next Submit tries to start
      // one again.
      running_ = false;
      pending_.reset();
      return;
    }
    thread_ = std::move(*started);
  }

  // Drops a waiting state but lets a write in progress finish. The join happens without the lock
  // because run() needs the mutex to see stopped_ and return; joining under it would deadlock.
  void Stop() {
    std::unique_lock lock(m_);
    stopped_ = true;
    pending_.reset();
    platform::Thread t = std::move(thread_);
    lock.unlock();
    if (t.Joinable()) t.Join();
  }

 private:
  void run() {
    for (;;) {
      State state;
      {
        std::lock_guard lock(m_);
        // The slot test and the clearing of running_ share one lock. If they were split, a Submit
        // in between could still see running_ set and leave a state that nobody picks up.
        if (!pending_ || stopped_) {
          running_ = false;
          return;
        }
        state = *pending_;
        pending_.reset();
      }
      // Called without the lock, so the loop can store a newer state while this write is going on.
      config_.SetGPSState(state.fix.Latitude, state.fix.Longitude, TimePointOf(state.date, state.time));
    }
  }

  svc::Config& config_;
  std::mutex m_;
  std::optional<State> pending_;
  bool running_ = false;
  bool stopped_ = false;
  platform::Thread thread_;
};

constexpr std::string_view kStartFeed = "$GPS_START\n";
constexpr std::string_view kStopFeed = "$GPS_STOP\n";
constexpr size_t kReadBuffer = 4096;

// Carries on after a short write or EINTR. The device is opened non-blocking, so a full output
// buffer (EAGAIN) is returned as an error instead of holding up the loop.
Result<void> WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path, errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The reader and the updater, on the loop. Timer handlers hold the state alive until they ran.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(svc::Config& config, platform::IoLoop& loop, Timing timing)
      : loop_(loop),
        timing_(timing),
        path_(paths::Resolve(paths::kGpsDevice)),
        writer_(config),
        updater_([this](const State& s) { writer_.Submit(s); }),
        retry_(loop.Context()),
        check_(loop.Context()),
        buf_(kReadBuffer) {}

  // Loop thread.
  void start() {
    // Takes effect once; after stop() the receiver cannot be started again.
    if (started_ || stopped_) return;
    started_ = true;
    LOG_DEBUG("Started GPS service.");
    next_check_ = std::chrono::steady_clock::now() + timing_.check;
    armCheck();
    open();
  }

  // Any thread; returns once nothing of the receiver runs any more.
  void stop() {
    loop_.Call([&] {
      if (stopped_) return;
      stopped_ = true;
      // Cancelling reaches waits that are still pending. A handler already queued with success is
      // held back by its own stopped_ test.
      retry_.cancel();
      check_.cancel();
      if (fd_) {
        (void)WriteAll(fd_.get(), kStopFeed, path_);
        closeDevice();
      }
    });
    // Comes after the loop part, when no read or tick can call Submit any more. Otherwise Submit
    // could store a new thread after Stop had already taken the old one to join.
    writer_.Stop();
  }

 private:
  void open() {
    if (stopped_) return;
    // O_NONBLOCK keeps reads from stalling the loop, and O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal. The descriptor stays local until the start command is
    // written, so a failure below closes it.
    platform::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      LOG_ERRORF("Unable to open {}: {}", path_, SysError("open", path_, errno));
      retryLater();
      return;
    }
    if (auto started = WriteAll(fd.get(), kStartFeed, path_); !started) {
      LOG_ERRORF("Can't start GPS feed: {}", started.error());
      // Not at once: a device that takes no writes would be reopened in a busy loop.
      retryLater();
      return;
    }
    fd_ = std::move(fd);
    lines_.Reset();
    got_data_ = false;
    // The callback holds a weak pointer because the receiver owns the watch; a shared one would
    // form a cycle and keep both alive.
    watch_ = std::make_unique<platform::ReadableWatch>(loop_, fd_.get(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readable();
    });
  }

  void readable() {
    // After the end of a feed the descriptor may still report readable before the posted handler
    // runs. feed_ended_ stops a second handler from being posted, which would close and reopen the
    // device again.
    if (!fd_ || feed_ended_) return;
    const ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
    if (n > 0) {
      got_data_ = true;
      lines_.Feed(std::string_view(buf_.data(), static_cast<size_t>(n)), [this](std::string_view line) { onLine(line); });
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    LOG_DEBUGF("GPS feed ended: {}", n == 0 ? Error("EOF") : SysError("read", path_, errno));
    // The watch is ended outside its own call.
    feed_ended_ = true;
    boost::asio::post(loop_.Context(), [self = shared_from_this()] {
      self->feed_ended_ = false;
      // stop() may have run between the post and this handler, and the device must then stay
      // closed.
      if (self->stopped_) return;
      const bool reopen_now = self->got_data_;
      self->closeDevice();
      // At once after a feed that delivered; a device that ends before any data waits first.
      if (reopen_now) {
        self->open();
      } else {
        self->retryLater();
      }
    });
  }

  void onLine(std::string_view line) {
    auto sentence = handleSentence(line);
    if (!sentence) {
      LOG_DEBUG(sentence.error().text());
      return;
    }
    if (*sentence) updater_.OnSentence(**sentence);
  }

  // The watch goes before the descriptor it observes, so it never refers to a closed or reused
  // number.
  void closeDevice() {
    watch_.reset();
    fd_.reset();
  }

  // Setting the expiry cancels an earlier wait on the same timer, so at most one retry is pending.
  void retryLater() {
    retry_.expires_after(timing_.retry);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->stopped_) self->open();
    });
  }

  void armCheck() {
    check_.expires_at(next_check_);
    check_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      self->updater_.OnTick();
      // Counting from the planned time keeps the period from drifting, and the max avoids a burst
      // after a stall. With a period of 10 s, a check due at 100 that runs at 135 is followed by
      // one at 135, then 145, instead of catching up on 110, 120 and 130.
      self->next_check_ = std::max(self->next_check_ + self->timing_.check, std::chrono::steady_clock::now());
      self->armCheck();
    });
  }

  platform::IoLoop& loop_;
  const Timing timing_;
  const std::string path_;
  // Declared before updater_, whose callback submits to it, so it is destroyed later.
  StateWriter writer_;
  // Loop thread only from here on.
  Updater updater_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer check_;
  std::chrono::steady_clock::time_point next_check_;
  platform::UniqueFd fd_;
  std::unique_ptr<platform::ReadableWatch> watch_;
  LineSplitter lines_;
  std::vector<char> buf_;
  bool started_ = false;
  bool stopped_ = false;
  // Whether the current feed has delivered any bytes; it chooses between reopening at once and
  // waiting.
  bool got_data_ = false;
  bool feed_ended_ = false;
};

class ServiceImpl final : public Service {
 public:
  ServiceImpl(svc::Config& config, platform::IoLoop& loop, Timing timing)
      : loop_(loop), receiver_(std::make_shared<Receiver>(config, loop, timing)) {}
  // Without the stop, the periodic check would keep rearming itself, and its handler would keep
  // the receiver alive after the service is gone.
  ~ServiceImpl() override { Stop(); }

  void Start() override {
    loop_.Call([&] { receiver_->start(); });
  }
  void Stop() override { receiver_->stop(); }

 private:
  platform::IoLoop& loop_;
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace

std::unique_ptr<Service> NewService(svc::Config& config, platform::IoLoop& loop, Timing timing) {
  return std::make_unique<ServiceImpl>(config, loop, timing);
}

}  // namespace agent::gps
