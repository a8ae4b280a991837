// The GPS receiver: reads NMEA sentences from the cellular module's GPS port (a serial device),
// keeps the latest position, time and date, and writes the device position into the device
// configuration through the configuration service: once as soon as a complete state is known,
// then, checked every 300 seconds, whenever the device has moved.
//
// Everything runs on the I/O loop: the device is a watched descriptor, the reopen delay and the
// check period are timers. Only the write of a state, which runs the configuration tool, happens
// on a short-lived thread ("gpsstate") that exists while a state is being written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gps/nmea.hpp"
#include "platform/io_loop.hpp"
#include "svc/config.hpp"

namespace agent::gps {

// The durations that tests shrink.
struct Timing {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(5);  // device missing: try again
  std::chrono::steady_clock::duration check = std::chrono::seconds(300);  // the distance check
};

// The point in time of a date and a time of day in UTC (out-of-range values carry over).
std::chrono::system_clock::time_point TimePointOf(const Date& date, const Time& time);

// Splits the bytes read from the device into lines (without their newline byte). A line longer
// than kMaxSentence is dropped whole and never accumulated; lines shorter than two bytes are
// skipped.
class LineSplitter {
 public:
  template <class F>
  void Feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!overlong_) {
        if (partial_.size() + piece.size() > kMaxSentence) {
          overlong_ = true;
          partial_.clear();
        } else {
          partial_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!overlong_ && partial_.size() >= 2) on_line(std::string_view(partial_));
      partial_.clear();
      overlong_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  void Reset() {
    partial_.clear();
    overlong_ = false;
  }

 private:
  std::string partial_;
  bool overlong_ = false;  // the current line is too long: skipped up to its newline
};

// The updater (configUpdater): the current state, the last state written and whether one was.
// Used from one thread (the loop).
class Updater {
 public:
  using Apply = std::function<void(const State&)>;
  explicit Updater(Apply apply) : apply_(std::move(apply)) {}

  // Hands what a sentence carries over in its order: fix, time, date.
  void OnSentence(const Sentence& s);
  // A fix: written at once when nothing was written yet and the state is complete.
  void OnFix(const Fix& fix);
  void OnTime(const Time& time);
  void OnDate(const Date& date);
  // The periodic check: a complete state is written when the device has moved.
  void OnTick();

  const State& current() const { return current_; }

 private:
  void apply();

  Apply apply_;
  State current_;
  State last_;
  bool applied_ = false;
};

// Service: Start and Stop. Stop writes "$GPS_STOP\n" to an open device, closes it and waits for
// a state write in progress.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// NewService over the configuration service; the device is the path table's GPS port.
std::unique_ptr<Service> NewService(svc::Config& config, platform::IoLoop& loop, Timing timing = {});

}  // namespace agent::gps
