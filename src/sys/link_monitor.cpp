#include "sys/link_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.hpp"

namespace agent::sys {
namespace {

constexpr size_t kHeaderLen = NLMSG_HDRLEN;  // 16
// What the classifier reads of a message: the header and the link header after it. Only that much
// is queued, so a full queue stays small.
constexpr size_t kClassifiedLen = kHeaderLen + sizeof(ifinfomsg);
constexpr uint32_t kGroups = RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_TC;  // 1 | 4 | 8 = 13

Result<platform::UniqueFd> OpenNetlink() {
  platform::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return Fail(SysError("socket", errno));
  sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = kGroups;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind", errno));
  }
  return sock;
}

}  // namespace

Result<std::vector<std::span<const uint8_t>>> ParseNetlinkMessages(std::span<const uint8_t> datagram) {
  std::vector<std::span<const uint8_t>> messages;
  while (datagram.size() >= kHeaderLen) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data(), sizeof h);
    const size_t aligned = NLMSG_ALIGN(static_cast<size_t>(h.nlmsg_len));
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

Result<std::unique_ptr<LinkMonitor>> LinkMonitor::Start(util::Chan<bool> changes) {
  auto sock = OpenNetlink();
  if (!sock) {
    LOG_ERROR("Failed to get net link, err: ", sock.error().text());
    return Fail(sock.error());
  }
  auto stop_fd = platform::MakeStopFd();
  if (!stop_fd) {
    LOG_ERROR("Failed to get net link, err: ", stop_fd.error().text());
    return Fail(stop_fd.error());
  }
  return std::unique_ptr<LinkMonitor>(new LinkMonitor(std::move(*sock), std::move(*stop_fd), std::move(changes)));
}

LinkMonitor::LinkMonitor(platform::UniqueFd sock, platform::UniqueFd stop_fd, util::Chan<bool> changes)
    : sock_(std::move(sock)), stop_fd_(std::move(stop_fd)), changes_(std::move(changes)) {
  reader_ = std::thread([this] { getNotification(); });
  classifier_ = std::thread([this] { monitorInterfaceState(); });
}

LinkMonitor::~LinkMonitor() {
  platform::SignalStopFd(stop_fd_);
  done_.close();
  reader_.join();
  classifier_.join();
}

template <class T>
bool LinkMonitor::SendUnlessStopped(const util::Chan<T>& ch, T value) {
  util::SendCase<T> send(ch, std::move(value));
  util::RecvCase<util::Empty> stop(done_);
  return util::Select(send, stop) == 0 && send.ok();
}

void LinkMonitor::getNotification() {
  std::vector<uint8_t> buf(static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  for (;;) {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("Received netlink notification error: ", SysError("poll", errno).text());
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;

    ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // ENOBUFS: the kernel dropped notifications while we were behind; carry on.
      LOG_ERROR("Received netlink notification error: ", SysError("recvfrom", errno).text());
      continue;
    }
    if (static_cast<size_t>(n) < kHeaderLen) {
      LOG_ERROR("Received netlink notification error: ", "Got short response from netlink");
      continue;
    }
    auto messages = ParseNetlinkMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!messages) {
      LOG_ERROR("Received netlink notification error: ", messages.error().text());
      continue;
    }
    for (std::span<const uint8_t> m : *messages) {
      m = m.first(std::min(m.size(), kClassifiedLen));
      if (!SendUnlessStopped(received_, std::vector<uint8_t>(m.begin(), m.end()))) return;
    }
  }
}

void LinkMonitor::monitorInterfaceState() {
  for (;;) {
    util::RecvCase<std::vector<uint8_t>> message(received_);
    util::RecvCase<util::Empty> stop(done_);
    if (util::Select(message, stop) != 0 || !message.value) return;
    if (!checkMessage(*message.value)) continue;
    // Link changes pile up only while nobody listens; beyond half the nominal size they are dropped.
    if (changes_.size() >= kNotifyChannel / 2) continue;
    if (!SendUnlessStopped(changes_, true)) return;
  }
}

}  // namespace agent::sys
