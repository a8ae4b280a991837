/*
 * Turns kernel link notifications into `true` values on a queue. On the loop thread,
 * getNotification reads a datagram, ParseNetlinkMessages cuts it up, checkMessage picks the link
 * changes and notice passes each on. When the consumer is not ready, notice raises waiting_ and
 * wakes the task that runs handOver. Both threads share waiting_ under m_, and the blocking send
 * happens outside that lock so the loop is not held up.
 */
#include "sys/link_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.hpp"

namespace agent::sys {
namespace {

constexpr size_t kHeaderLen = NLMSG_HDRLEN;  // 16
constexpr uint32_t kGroups = RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_TC;  // 1 | 4 | 8 = 13

Result<platform::UniqueFd> OpenNetlink() {
  platform::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return Fail(SysError("socket", errno));
  sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  // Port id 0 lets the kernel assign a unique one at bind.
  addr.nl_pid = 0;
  addr.nl_groups = kGroups;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind", errno));
  }
  return sock;
}

}  // namespace

// The returned spans point into `datagram`, so they hold only until that buffer is filled again. A
// rest shorter than a header is ignored, while a bad length fails the whole datagram, including
// the messages already cut.
Result<std::vector<std::span<const uint8_t>>> ParseNetlinkMessages(std::span<const uint8_t> datagram) {
  std::vector<std::span<const uint8_t>> messages;
  while (datagram.size() >= kHeaderLen) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data(), sizeof h);
    // Messages start on 4-byte boundaries: a length of 18 gives a span of 18 bytes, but the next
    // message begins 20 bytes on.
    const size_t aligned = NLMSG_ALIGN(static_cast<size_t>(h.nlmsg_len));
    // A length below the header size has to be refused: with 0 the loop would never advance.
    if (h.nlmsg_len < kHeaderLen || aligned > datagram.size()) return Fail(SysError("netlink", EINVAL));
    messages.push_back(datagram.first(h.nlmsg_len));
    datagram = datagram.subspan(aligned);
  }
  return messages;
}

bool checkMessage(std::span<const uint8_t> message) {
  if (message.size() < kHeaderLen) return false;
  nlmsghdr h;
  std::memcpy(&h, message.data(), sizeof h);
  switch (h.nlmsg_type) {
    case NLMSG_DONE:
      LOG_DEBUGF("done Message received");
      return false;
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
      return false;
    // Both running and not running count as a change, so the consumer learns only that something
    // changed, not the new state.
    case RTM_NEWLINK: {
      std::span<const uint8_t> payload = message.subspan(kHeaderLen);
      ifinfomsg link;
      if (payload.size() < sizeof link) return false;
      std::memcpy(&link, payload.data(), sizeof link);
      if (link.ifi_flags & IFF_RUNNING) {
        LOG_NOTICEF("Interface state changed to running");
      } else {
        LOG_WARNINGF("Interface state changed to NOT running");
      }
      return true;
    }
    default:
      LOG_ERRORF("unknown header type");
      return false;
  }
}

Result<std::unique_ptr<LinkMonitor>> LinkMonitor::Start(platform::IoLoop& loop, util::Chan<bool> changes) {
  auto sock = OpenNetlink();
  if (!sock) {
    LOG_ERROR("Failed to get net link, err: ", sock.error().text());
    return Fail(sock.error());
  }
  std::unique_ptr<LinkMonitor> monitor(new LinkMonitor(std::move(*sock), std::move(changes)));
  // The callback keeps this raw pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  LinkMonitor* m = monitor.get();
  monitor->watch_.emplace(loop, m->sock_.get(), [m] { m->getNotification(); });
  return monitor;
}

LinkMonitor::LinkMonitor(platform::UniqueFd sock, util::Chan<bool> changes)
    : sock_(std::move(sock)), changes_(std::move(changes)), buf_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {}

// The order matters: the watch goes first so that no new notice is raised, then closing done_ ends
// a blocked Select, and only then is the task stopped.
LinkMonitor::~LinkMonitor() {
  watch_.reset();  // no more notices
  done_.close();   // releases a hand-over waiting for the consumer
  hander_.Stop();
}

void LinkMonitor::getNotification() {
  // MSG_DONTWAIT keeps the loop from blocking when the wake-up brought no data; that case ends in
  // the EAGAIN return.
  ssize_t n = ::recv(sock_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    // ENOBUFS: the kernel dropped notifications while we were behind; carry on.
    LOG_ERROR("Received netlink notification error: ", SysError("recvfrom", errno).text());
    return;
  }
  if (static_cast<size_t>(n) < kHeaderLen) {
    LOG_ERROR("Received netlink notification error: ", "Got short response from netlink");
    return;
  }
  auto messages = ParseNetlinkMessages(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)));
  if (!messages) {
    LOG_ERROR("Received netlink notification error: ", messages.error().text());
    return;
  }
  for (std::span<const uint8_t> m : *messages) {
    if (checkMessage(m)) notice();
  }
}

void LinkMonitor::notice() {
  {
    std::lock_guard lock(m_);
    // The direct send is tried only with nothing counted, so a new notice does not overtake
    // waiting ones.
    if (waiting_ == 0 && changes_.try_send(true)) return;  // the consumer was waiting
    // Link changes pile up only while nobody listens; beyond half the nominal size they are dropped.
    if (waiting_ >= kNotifyChannel / 2) return;
    // Raised before the wake, so that the task finds something to send. With 1024 as the nominal
    // size, the count stops at 512.
    ++waiting_;
  }
  // When the task cannot start, the notices wait for the next change to try again.
  if (auto woken = hander_.Wake(); !woken) LOG_ERROR("Received netlink notification error: ", woken.error().text());
}

void LinkMonitor::handOver() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (waiting_ == 0) return;
    }
    util::SendCase<bool> send(changes_, true);
    util::RecvCase<util::Empty> stop(done_);
    // Case 0 is the send. Any other result means the monitor is stopping, and the count is left as
    // it is.
    if (util::Select(send, stop) != 0 || !send.ok()) return;
    std::lock_guard lock(m_);
    // Lowered only after the value was taken, so during the blocking send notice still sees a
    // waiting entry and counts new changes instead of sending them directly.
    --waiting_;
  }
}

}  // namespace agent::sys
