// The link monitor: listens on a routing netlink socket (link, neighbour and traffic-control
// groups) and sends `true` on a queue at every link change.
//
// The socket is read on the I/O loop, which splits each datagram into netlink messages and
// classifies them (logging each by type). A link change is handed over at once when the consumer
// is waiting on the queue; otherwise it is counted, at most kNotifyChannel / 2 waiting at a time
// (more are dropped), and a hand-over thread ("linkmon") that exists only while notices wait
// sends them one by one, each waiting until taken. The agent runs the monitor for its whole life;
// destroying it stops the watch and the hand-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/io_loop.hpp"
#include "platform/lazy_task.hpp"
#include "util/chan.hpp"

namespace agent::sys {

inline constexpr size_t kNotifyChannel = 1024;  // nominal size of the link-change queue; half is the limit

// The netlink messages of one datagram, each whole (16-byte header and payload), in order.
Result<std::vector<std::span<const uint8_t>>> ParseNetlinkMessages(std::span<const uint8_t> datagram);

// Logs one netlink message by its type; true when it reports a link change.
bool checkMessage(std::span<const uint8_t> message);

class LinkMonitor {
 public:
  // Opens and binds the socket and watches it on `loop` (which must outlive the monitor). A
  // failure is logged and returned; the queue is then never fed.
  static Result<std::unique_ptr<LinkMonitor>> Start(platform::IoLoop& loop, util::Chan<bool> changes);

  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

 private:
  LinkMonitor(platform::UniqueFd sock, util::Chan<bool> changes);

  void getNotification();  // on the loop: one datagram
  void notice();           // on the loop: one link change
  void handOver();         // a pass of the hand-over task

  const platform::UniqueFd sock_;
  util::Chan<bool> changes_;
  util::Chan<util::Empty> done_{0};  // closed when stopping
  std::optional<platform::ReadableWatch> watch_;
  std::vector<uint8_t> buf_;  // one datagram, one memory page (loop thread only)

  std::mutex m_;
  size_t waiting_ = 0;  // notices not handed over yet
  platform::LazyTask hander_{"linkmon", [this] { handOver(); }};
};

}  // namespace agent::sys
