// The link monitor: listens on a routing netlink socket (link, neighbour and traffic-control
// groups) and sends `true` on a queue at every link change.
//
// Two tasks: the reader takes datagrams off the socket and splits them into netlink messages,
// which it queues (capacity kReceiveChannel) for the classifier; the classifier logs each message
// by type and hands link changes on. The agent runs the monitor for its whole life; destroying it
// stops and joins both tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "util/chan.hpp"

namespace agent::sys {

inline constexpr size_t kReceiveChannel = 1024;  // reader -> classifier
inline constexpr size_t kNotifyChannel = 1024;   // nominal size of the link-change queue; half is the limit

// The netlink messages of one datagram, each whole (16-byte header and payload), in order.
Result<std::vector<std::span<const uint8_t>>> ParseNetlinkMessages(std::span<const uint8_t> datagram);

// Logs one netlink message by its type; true when it reports a link change.
bool checkMessage(std::span<const uint8_t> message);

class LinkMonitor {
 public:
  // Opens and binds the socket and starts both tasks. A failure is logged and returned; the
  // queue is then never fed.
  static Result<std::unique_ptr<LinkMonitor>> Start(util::Chan<bool> changes);

  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

 private:
  LinkMonitor(platform::UniqueFd sock, platform::UniqueFd stop_fd, util::Chan<bool> changes);

  void getNotification();         // the reader
  void monitorInterfaceState();   // the classifier
  // Sends on `ch` unless the monitor is being stopped; false once it is.
  template <class T>
  bool SendUnlessStopped(const util::Chan<T>& ch, T value);

  const platform::UniqueFd sock_;
  const platform::UniqueFd stop_fd_;  // eventfd: wakes the reader out of its wait on the socket
  util::Chan<bool> changes_;
  util::Chan<std::vector<uint8_t>> received_{kReceiveChannel};
  util::Chan<util::Empty> done_{0};  // closed when stopping
  std::thread reader_;
  std::thread classifier_;
};

}  // namespace agent::sys
