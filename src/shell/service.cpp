/*
 * Runs remote logins by dividing the work between a request task and the I/O loop. Public calls
 * hand their events to serve over a channel, and its handlers alone use the session map until Stop
 * has ended the task. Opening a session connects the stream and then opens a terminal; starting it
 * sets off two chains of callbacks on the loop, one for each direction. When either chain or the
 * inactivity timer ends, finish marks the session, lists it under the mutex and wakes the task to
 * kill it. The task changes a session's traffic state only through loop_.Call, so those fields
 * need no lock.
 */
#include "shell/service.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"
#include "shell/terminal.hpp"

namespace agent::shell {

using msg::MessageType;
using net::ConnectionState;

// Callbacks hold a weak pointer and lock it when they run, so one that arrives after the session
// is gone does nothing.
struct Service::Session : std::enable_shared_from_this<Session> {
  Session(boost::asio::io_context& ioc, std::string stream_id)
      : id(std::move(stream_id)), timer(ioc) {}
  const std::string id;
  uint64_t serial = 0;  // tells apart clients of sessions that had the same id
  // Shared, because closing_ may have to keep the client longer than the session lives.
  std::shared_ptr<net::StreamClient> client;
  std::unique_ptr<Terminal> terminal;  // set before the session is stored

  // On the loop only.
  bool started = false;
  bool ended = false;        // handed to the task (or being killed): the traffic has stopped
  bool stream_gone = false;  // the connection ended before the transfer started
  bool writing = false;
  std::deque<std::string> input;  // operator input not yet written; receiving pauses meanwhile
  boost::asio::steady_timer timer;  // the inactivity limit
};

namespace {

// The request's "streamId", when it is a string.
std::optional<std::string> StreamId(const msg::Message& request) {
  if (!request.Data || !request.Data->is_object()) return std::nullopt;
  auto it = request.Data->find("streamId");
  if (it == request.Data->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number that fits an int; the JSON reader gives every number as a double.
std::optional<int> WholeNumber(const msg::Message& request, const char* key) {
  if (!request.Data || !request.Data->is_object()) return std::nullopt;
  auto it = request.Data->find(key);
  if (it == request.Data->end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The range is checked before the cast, since converting a double that does not fit an int is
  // undefined. 80.0 gives 80, while 80.5, NaN and infinity give nothing.
  if (!std::isfinite(value) || value != std::trunc(value) || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Unique within the process, even across several services; the first value is 1.
uint64_t NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

}  // namespace

Service::Service(platform::IoLoop& loop, ServiceOptions options, std::function<std::string()> client_id,
                 util::Chan<msg::Record> send)
    : loop_(loop), options_(std::move(options)), client_id_(std::move(client_id)), send_(std::move(send)) {}

Service::~Service() { Stop(); }

// These calls only tag the request with its kind; the work and any reply happen on the task.
void Service::OpenSession(msg::Message request) { submit(Kind::kOpen, std::move(request)); }
void Service::StartSession(msg::Message request) { submit(Kind::kStart, std::move(request)); }
void Service::CloseSession(msg::Message request) { submit(Kind::kClose, std::move(request)); }
void Service::SetTerminalSize(msg::Message request) { submit(Kind::kResize, std::move(request)); }
void Service::KillAllSessions() { submit(Kind::kKillAll, {}); }

// Counts the caller, wakes the task, then offers the event. The count must go up before the wake,
// so that the run of serve it brings about knows to stay and receive.
void Service::submit(Kind kind, msg::Message request) {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    ++waiting_;
  }
  // Takes the count back when the event was not handed over. Otherwise serve lowers it, so each
  // caller is counted down once.
  auto unpromise = [this] {
    std::lock_guard lock(m_);
    --waiting_;
  };
  if (auto woken = task_.Wake(); !woken) {
    LOG_ERRORF("Failed to start the remote shell task: {}", woken.error());
    unpromise();
    return;
  }
  util::SendCase<Event> handed(events_, Event{kind, std::move(request)});
  util::RecvCase<util::Empty> stopped(stop_);
  // Without the stop case, a caller could wait here for a task that has already ended.
  if (util::Select(handed, stopped) != 0 || !handed.ok()) unpromise();
}

void Service::Stop() {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    // Set under the lock before anything is torn down: later requests are turned away, finish
    // lists no more sessions, and a second Stop returns at once.
    stopped_ = true;
    // These sessions are still in the map, so killAll below takes them.
    reaped_.clear();
  }
  // Closed before the task is stopped, because the task may be blocked in serve or in reply, and
  // this is what releases it.
  stop_.close();
  task_.Stop();
  // The task has ended: the sessions are this thread's now.
  killAll();
  // Drops the clients whose close has not gone out yet, on the loop because the map is used only
  // there.
  loop_.Call([&] { closing_->clear(); });
}

// Each round kills the sessions that ended by themselves, then takes one event if a caller is
// waiting. It returns when there is neither, and the next Wake runs it again.
void Service::serve() {
  for (;;) {
    std::vector<Reaped> reaped;
    bool waiting = false;
    {
      std::lock_guard lock(m_);
      // Swapped out so that the kills run without the lock. A kill waits for the loop, and the
      // loop may be waiting for this same lock in finish, so holding it would deadlock.
      reaped.swap(reaped_);
      waiting = waiting_ > 0;
    }
    for (const auto& r : reaped) {
      // Only the session that ended: not one opened under the same id since it was killed.
      const auto session = r.session.lock();
      (void)kill(r.id, session.get());
    }
    if (!waiting) {
      std::lock_guard lock(m_);
      // Another session may have ended during the kills above; it is picked up in a further round.
      if (reaped_.empty()) return;
      continue;
    }
    util::RecvCase<Event> event(events_);
    util::RecvCase<util::Empty> stopped(stop_);
    if (util::Select(event, stopped) != 0 || !event.value) return;
    {
      std::lock_guard lock(m_);
      // The event has been taken, so its caller no longer counts. Two waiting callers leave one
      // here, and the next round receives again.
      --waiting_;
    }
    handle(*event.value);
  }
}

void Service::handle(Event& event) {
  switch (event.kind) {
    case Kind::kOpen:
      return open(event.request);
    case Kind::kStart:
      return start(event.request);
    case Kind::kClose:
      return close(event.request);
    case Kind::kResize:
      return resize(event.request);
    case Kind::kKillAll:
      return killAll();
  }
}

// Refuses a bad or repeated id and a full map before any connection is made. The terminal comes
// last, so no login is started for a stream that could not connect.
void Service::open(const msg::Message& request) {
  LOG_INFOF("Received OpenRshSession message: {}", msg::ForLog(request));
  auto fail = [&](const std::string& inner) {
    const std::string text = fmt::format("Failed to open remote shell session: {}", inner);
    LOG_ERROR(text);
    reply(msg::NewError(request, MessageType::OpenRshSessionResponse, nlohmann::json{{"message", text}}));
  };
  const auto id = StreamId(request);
  if (!id) return fail("Unable parse request data - streamId is not a string");
  if (sessions_.count(*id) != 0) return fail(fmt::format("Stream id already used - {}", *id));
  // With a limit of 16, the seventeenth session is refused. One whose traffic has ended still
  // counts until the task has killed it.
  if (sessions_.size() >= options_.max_sessions) return fail(fmt::format("too many sessions ({})", options_.max_sessions));
  LOG_DEBUGF("Preparing to create remote shell session: {}", *id);
  auto session = connect(*id);
  if (!session) {
    LOG_ERROR(session.error().text());
    return fail(session.error().text());
  }
  auto terminal =
      Terminal::Open(loop_, options_.login.empty() ? paths::Resolve(paths::kLogin) : options_.login);
  if (!terminal) {
    // The session is not in the map yet, so kill could not find it; it is taken down directly.
    discard(std::move(*session));
    return fail(fmt::format("Unable to open terminal: {}", terminal.error()));
  }
  (*session)->terminal = std::move(*terminal);
  // Stored with its terminal and before the reply, so a start sent in answer to the reply finds a
  // complete session.
  sessions_[*id] = std::move(*session);
  LOG_DEBUGF("Remote shell session {} was created successfully", *id);
  reply(msg::NewResponse(request, MessageType::OpenRshSessionResponse, std::nullopt));
}

// Blocks the task until the dial has succeeded or failed. On success the session has no terminal
// yet; on failure it has been discarded and the caller has nothing to clean up.
Result<std::shared_ptr<Service::Session>> Service::connect(const std::string& id) {
  // The values are escaped, so that neither id can end its parameter or add another.
  const std::string url = fmt::format("{}?clientId={}&streamId={}", options_.url, platform::QueryEscape(client_id_()),
                                      platform::QueryEscape(id));
  LOG_INFOF("Initiating connection to {}", url);
  auto made = net::StreamClient::NewClientWithoutPingPong(loop_, url, options_.cert_pem, options_.insecure,
                                                          options_.stream);
  if (!made) {
    LOG_ERRORF("Failed to create /streams client: {}", made.error());
    return Fail(made.error());
  }
  auto session = std::make_shared<Session>(loop_.Context(), id);
  // An id can be used again while the client of its former session is still closing, so closing_
  // goes by serial.
  session->serial = NextSerial();
  session->client = std::shared_ptr<net::StreamClient>(std::move(*made));

  // The first outcome counts: connected, or the dial's error.
  auto outcome = std::make_shared<platform::Completion<Result<void>>>();
  // The session owns the client and the client holds these callbacks; a strong pointer here would
  // close a circle that keeps both alive.
  std::weak_ptr<Session> weak = session;
  const uint64_t serial = session->serial;
  auto on_state = [this, outcome, serial](ConnectionState state) {
    if (state == ConnectionState::kConnected) outcome->Set(Result<void>());
    // A killed session's client is kept until its close has gone out.
    if (state == ConnectionState::kClosed || state == ConnectionState::kFailed) {
      // Posted, because the map may hold the last reference and erasing at once would destroy the
      // client inside its own callback. The map is captured by its shared pointer, so the posted
      // step does not need the service.
      loop_.Post([closing = closing_, serial] { closing->erase(serial); });
    }
  };
  auto on_message = [this, weak](std::string data) {
    if (auto s = weak.lock()) input(*s, std::move(data));
  };
  auto on_end = [this, weak, outcome](Result<void> ended) {
    // An end before the connection is up makes the dial fail, even a clean one. Later the outcome
    // is already settled and this changes nothing.
    outcome->Set(ended ? Result<void>(Fail("connection closed")) : Result<void>(Fail(ended.error())));
    if (auto s = weak.lock()) {
      // A session not yet started is only marked. It keeps its id until a start finishes it or it
      // is killed.
      if (s->started) {
        finish(*s);
      } else {
        s->stream_gone = true;
      }
    }
  };
  session->client->Connect(std::move(on_state), std::move(on_message), std::move(on_end));
  if (auto connected = outcome->Wait(); !connected) {
    LOG_ERRORF("Failed to connect to /streams endpoint: {}", connected.error());
    discard(std::move(session));
    return Fail(connected.error());
  }
  session->client->StartKeepalive(options_.keepalive);
  LOG_NOTICE("/streams connected successfully.");
  return session;
}

// Success also answers a start for a session that is already running or has already ended, since
// startTransfer then just returns.
void Service::start(const msg::Message& request) {
  LOG_INFOF("Received StartRshTransfer message: {}", msg::ForLog(request));
  auto fail = [&](const std::string& inner) {
    const std::string text = fmt::format("Failed to start remote shell transfer: {}", inner);
    LOG_ERROR(text);
    reply(msg::NewError(request, MessageType::StartRshTransferResponse, nlohmann::json{{"message", text}}));
  };
  const auto id = StreamId(request);
  if (!id) return fail("Unable parse request data - streamId is not a string");
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return fail(fmt::format("Unknown stream id - {}", *id));
  startTransfer(it->second);
  LOG_DEBUGF("Remote shell transfer {} was started successfully", *id);
  reply(msg::NewResponse(request, MessageType::StartRshTransferResponse, std::nullopt));
}

void Service::startTransfer(const std::shared_ptr<Session>& session) {
  loop_.Call([&] {
    Session& s = *session;
    if (s.started || s.ended) return;  // a second start adds nothing
    // Set before the calls below, as writeNext does nothing for a session that is not started.
    s.started = true;
    if (s.stream_gone) return finish(s);
    // The inactivity limit runs from here, not from the opening of the session.
    restartTimer(s);
    // Writes input that came in before the start; the completion of each write takes the next
    // piece.
    writeNext(s);
    readNext(s);
  });
}

void Service::close(const msg::Message& request) {
  LOG_INFOF("Received CloseRshSession message: {}", msg::ForLog(request));
  const auto id = StreamId(request);
  if (!id) {
    const std::string text =
        "Failed to close remote shell session: Failed to parse request data - streamId is not a string";
    LOG_ERROR(text);
    reply(msg::NewError(request, MessageType::CloseRshSessionResponse, nlohmann::json{{"message", text}}));
    return;
  }
  (void)kill(*id);  // an unknown id is answered with success as well
  LOG_DEBUGF("Remote shell session {} was closed successfully", *id);
  reply(msg::NewResponse(request, MessageType::CloseRshSessionResponse, std::nullopt));
}

void Service::resize(const msg::Message& request) {
  LOG_INFOF("Received SetTerminalSize message: {}", msg::ForLog(request));
  // Read before fail is defined, because the error reply carries the id too, or "" when there was
  // none.
  const auto id = StreamId(request);
  auto fail = [&](const std::string& inner) {
    const std::string stream_id = id.value_or("");
    const std::string text = fmt::format("Failed to set terminal size on session {}: {}", stream_id, inner);
    LOG_ERROR(text);
    reply(msg::NewError(request, MessageType::SetTerminalSizeResponse,
                        nlohmann::json{{"streamId", stream_id}, {"message", text}}));
  };
  if (!id) return fail("Failed to parse request data - streamId is not a string");
  const auto columns = WholeNumber(request, "columns");
  if (!columns) return fail("Failed to parse request data - columns is not an int");
  const auto rows = WholeNumber(request, "rows");
  if (!rows) return fail("Failed to parse request data - rows is not an int");
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return fail(fmt::format("No session with id {}", *id));
  if (auto sized = it->second->terminal->SetSize(*columns, *rows); !sized) return fail(sized.error().text());
  LOG_DEBUGF("Terminal size was set successfully on stream session {}", *id);
  reply(msg::NewResponse(request, MessageType::SetTerminalSizeResponse, std::nullopt));
}

// Without `only` any session under the id matches. A null pointer inside it matches none, which is
// the case when a session on the reaped list is already gone. So an old entry for an id cannot
// kill a newer session opened under it.
Result<void> Service::kill(const std::string& id, std::optional<const Session*> only) {
  LOG_DEBUGF("Killing session with stream id: {}", id);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || (only && it->second.get() != *only)) {
    Error error(fmt::format("Unknown stream id: {}", id));
    LOG_WARNING(error.text());
    return Fail(std::move(error));
  }
  auto session = std::move(it->second);
  sessions_.erase(it);
  discard(std::move(session));
  return {};
}

void Service::killAll() {
  LOG_DEBUG("Killing all sessions...");
  // The map is emptied first, so the ids are free whatever happens to the sessions.
  auto sessions = std::exchange(sessions_, {});
  for (auto& [id, session] : sessions) discard(std::move(session));
}

void Service::discard(std::shared_ptr<Session> session) {
  // Call returns once this has run, so from then on the session's callbacks see ended and stop. It
  // also keeps finish from listing a session that is already being taken down.
  loop_.Call([&] {
    session->ended = true;
    session->timer.cancel();
    session->input.clear();
  });
  // A close frame goes out once what is queued has been written; meanwhile the client is kept.
  session->client->Disconnect();
  // There is no terminal when the dial failed or the terminal could not be opened.
  if (session->terminal) (void)session->terminal->Close();
  loop_.Call([&] {
    auto client = std::move(session->client);
    const auto state = client->State();
    // Checked and stored in one step on the loop, where the erase from on_state runs too. A client
    // already closed or failed is not stored, since no later state change could be counted on to
    // remove it.
    if (state != ConnectionState::kClosed && state != ConnectionState::kFailed) {
      (*closing_)[session->serial] = std::move(client);
    }
  });
  // Its timer and terminal go on the loop, where their operations run.
  loop_.Post([session = std::move(session)]() mutable { session.reset(); });
}

// On the loop from here on: the session's traffic.

void Service::input(Session& s, std::string data) {
  // Data may still arrive after the session ended; it is dropped.
  if (s.ended) return;
  if (s.started) restartTimer(s);  // only operator input counts as activity
  s.input.push_back(std::move(data));
  // Input that cannot be written at once stops further receiving, so a slow terminal does not let
  // the queue grow with all the operator sends. This comes before writeNext, whose completion
  // resumes receiving.
  if (!s.started || s.writing) s.client->PauseReceive();
  writeNext(s);
}

void Service::writeNext(Session& s) {
  // Only one write is under way at a time, which keeps the input in order.
  if (!s.started || s.ended || s.writing || s.input.empty()) return;
  s.writing = true;
  std::string data = std::move(s.input.front());
  s.input.pop_front();
  s.terminal->AsyncWrite(std::move(data), [this, weak = s.weak_from_this()](Result<void> written) {
    auto session = weak.lock();
    if (!session || session->ended) return;
    session->writing = false;
    if (!written) {
      LOG_DEBUGF("Stopping writing to terminal: {}", written.error());
      return finish(*session);
    }
    // Resumed only when nothing is left. With two pieces queued, the first completion finds one
    // more and stays paused; the second resumes.
    if (session->input.empty()) session->client->ResumeReceive();
    writeNext(*session);
  });
}

// Sets up one read at a time; its completion sends the output and calls this again.
void Service::readNext(Session& s) {
  if (s.ended) return;
  if (!s.client->IsConnected()) return finish(s);
  // One read can turn into kReadSize / kMessageSize messages, so room for all of them is required
  // before reading. Filling the queue exactly is allowed.
  if (s.client->Pending() + kReadSize / kMessageSize > net::kStreamQueueSize) {
    // The peer reads slowly: the terminal's output waits in the terminal meanwhile.
    s.client->WhenSendRoom([this, weak = s.weak_from_this()] {
      if (auto session = weak.lock()) readNext(*session);
    });
    return;
  }
  s.terminal->AsyncRead([this, weak = s.weak_from_this()](Result<std::string_view> chunk) {
    auto session = weak.lock();
    if (!session || session->ended) return;
    // Reading ends once the login process has ended and what it wrote has been read (or when
    // the terminal fails): the session ends with it.
    if (!chunk) return finish(*session);
    // Cuts the output into messages of at most kMessageSize: two and a half times that size gives
    // three, the last one half full. The min matters for that last one, as remove_prefix must not
    // go past the end.
    for (std::string_view rest = *chunk; !rest.empty(); rest.remove_prefix(std::min(rest.size(), kMessageSize))) {
      if (!session->client->Send(std::string(rest.substr(0, kMessageSize)))) return finish(*session);
    }
    readNext(*session);
  });
}

void Service::restartTimer(Session& s) {
  // A new expiry cancels the wait before it, whose handler then gets an error and returns. With a
  // limit of 300 seconds, input 200 seconds after the start moves the end to 500.
  s.timer.expires_after(options_.input_timeout);
  s.timer.async_wait([this, weak = s.weak_from_this()](boost::system::error_code ec) {
    auto session = weak.lock();
    // The ended check is needed besides the error code, as a timer that has already fired can no
    // longer be cancelled.
    if (ec || !session || session->ended) return;
    LOG_ERROR("Session timed out due to inactivity.");
    finish(*session);
  });
}

// Only hands the session over, because the map belongs to the task. The ended flag lets the first
// cause through and makes later ones return, so a session is listed once.
void Service::finish(Session& s) {
  if (s.ended) return;
  s.ended = true;
  s.timer.cancel();
  {
    std::lock_guard lock(m_);
    // Once Stop has begun, the session is left in the map for its killAll.
    if (stopped_) return;
    reaped_.push_back({s.id, s.weak_from_this()});
  }
  // Woken after the lock is released, as serve takes it first. If the wake fails, the entry stays
  // listed for the next run.
  if (auto woken = task_.Wake(); !woken) LOG_ERRORF("Failed to start the remote shell task: {}", woken.error());
}

// Waits until the reply is taken or the service stops, in which case the reply is dropped. Without
// the stop case, Stop could wait for a task that is stuck here.
void Service::reply(const msg::Message& message) {
  util::SendCase<msg::Record> sent(send_, msg::Record(message));
  util::RecvCase<util::Empty> stopped(stop_);
  util::Select(sent, stopped);
}

}  // namespace agent::shell
