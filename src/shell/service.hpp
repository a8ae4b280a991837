// The remote shell service: interactive logins on the device for operators of the management
// service. Each session is a login program on a pseudo-terminal (Terminal) and a stream
// connection to the service's "/streams" endpoint (net::StreamClient); terminal bytes flow
// between the two as binary messages.
//
// Requests (open, start, close, resize) and kill-all are handled one at a time, in the order the
// handler takes them, on a task ("rsh") that exists only while there is something to handle;
// every caller waits until the task has taken its request. The sessions map belongs to that task.
// A session's traffic runs on the I/O loop, no thread of its own: operator input is written to
// the terminal (the inactivity limit restarts only then), terminal output is read 256 bytes at a
// time into one message each (reading waits while the connection's send queue is full), and
// reading ends once the login process has ended and the output it left has gone out. The first
// of those (input, output, the inactivity limit) to end hands the session to the task for
// killing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "msg/message.hpp"
#include "net/stream_client.hpp"
#include "platform/io_loop.hpp"
#include "platform/lazy_task.hpp"
#include "util/chan.hpp"

namespace agent::shell {

struct ServiceOptions {
  std::string url;        // the "/streams" endpoint
  std::string cert_pem;   // trusted roots for it
  bool insecure = false;  // skip the server certificate check
  std::string login;      // the login program; empty: the device's "/bin/login"
  // An operator who sends nothing for this long loses the session.
  std::chrono::steady_clock::duration input_timeout = std::chrono::seconds(300);
  // An empty pong goes out after this long without data messages either way.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
  size_t max_sessions = 16;
  net::StreamTimings stream;
};

class Service {
 public:
  // NewService. `client_id` gives the device's serial number; replies go on `send`.
  Service(platform::IoLoop& loop, ServiceOptions options, std::function<std::string()> client_id,
          util::Chan<msg::Record> send);
  // Stops.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Each hands its request to the task and returns once the task has taken it.
  void OpenSession(msg::Message request);
  void StartSession(msg::Message request);
  void CloseSession(msg::Message request);
  void SetTerminalSize(msg::Message request);
  // After a loss of the management link: kills every session, started or not. No reply.
  void KillAllSessions();

  // Ends the task after its current request and kills every session; requests are dropped from
  // then on. Must not be called on the I/O loop.
  void Stop();

  struct Session;

 private:
  enum class Kind { kOpen, kStart, kClose, kResize, kKillAll };
  struct Event {
    Kind kind;
    msg::Message request;
  };
  // A session whose own traffic has ended, on its way to the task.
  struct Reaped {
    std::string id;
    std::weak_ptr<Session> session;
  };

  void submit(Kind kind, msg::Message request);
  void serve();
  void handle(Event& event);
  void open(const msg::Message& request);
  void start(const msg::Message& request);
  void close(const msg::Message& request);
  void resize(const msg::Message& request);
  Result<std::shared_ptr<Session>> connect(const std::string& id);
  void startTransfer(const std::shared_ptr<Session>& session);
  // Kills the session under `id`; with `only`, only when that is still the one there.
  Result<void> kill(const std::string& id, std::optional<const Session*> only = std::nullopt);
  void killAll();
  // Stops the session's traffic, disconnects its client and closes its terminal.
  void discard(std::shared_ptr<Session> session);
  void reply(const msg::Message& reply);

  // On the loop: the session's traffic. Operator input to the terminal, terminal output to the
  // stream, the inactivity limit, and the hand-over to the task of a session whose traffic ended.
  void input(Session& s, std::string data);
  void writeNext(Session& s);
  void readNext(Session& s);
  void restartTimer(Session& s);
  void finish(Session& s);

  platform::IoLoop& loop_;
  const ServiceOptions options_;
  const std::function<std::string()> client_id_;
  const util::Chan<msg::Record> send_;
  const util::Chan<Event> events_{0};
  const util::Chan<util::Empty> stop_{0};

  std::map<std::string, std::shared_ptr<Session>> sessions_;  // the task's only

  // Stream clients of killed sessions by session serial, kept until their close has gone out;
  // loop only.
  using Closing = std::map<uint64_t, std::shared_ptr<net::StreamClient>>;
  const std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();

  std::mutex m_;
  size_t waiting_ = 0;          // callers handing an event over
  std::vector<Reaped> reaped_;  // at most one per session
  bool stopped_ = false;
  platform::LazyTask task_{"rsh", [this] { serve(); }};
};

}  // namespace agent::shell
