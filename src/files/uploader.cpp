/*
 * Serves file downloads over WebSocket connections of their own, opened and closed by requests
 * from the management link. OpenSession dials and starts a task that reads envelopes; the registry
 * passes a GetFile to handleGetFile, which runs the download on that same task and sends its parts
 * back through the session's proxy. Two timers on the I/O loop close a session that gets no
 * GetFile in time or lasts too long. A session leaves the list once its task has ended and its
 * link is closed, or when Stop takes all of them, and its task is joined then.
 */
#include "files/uploader.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "avro/message.hpp"
#include "avro/registry.hpp"
#include "files/download.hpp"
#include "log/log.hpp"
#include "net/ws_link.hpp"
#include "platform/thread.hpp"
#include "platform/url.hpp"
#include "svc/request_data.hpp"

namespace agent::files {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kGetFile = "com.vantrel.avro.GetFile";
constexpr std::string_view kGetFileResponse = "com.vantrel.avro.GetFileResponse";
// A download's parts go out some 15 at a time, in whole TLS records.
constexpr size_t kWriteGather = 64 * 1024;

// messageProxy: the connection as the registry reads and writes it, one envelope per binary
// message.
class MessageProxy final : public avro::MessageReader, public avro::MessageWriter {
 public:
  MessageProxy(std::shared_ptr<net::Link> link, Clock::duration write_deadline)
      : link_(std::move(link)), write_deadline_(write_deadline) {}

  Result<avro::Message> Read() override {
    auto frame = link_->Read();
    if (!frame) {
      LOG_ERRORF("Failed to read message on /files: {}", frame.error());
      return Fail(frame.error());
    }
    // A text message counts as a failed read and so ends requestLoop, as does an envelope that
    // cannot be decoded.
    if (!frame->binary) {
      LOG_ERROR("Unexpected non-binary message on /files!");
      return Fail("Unexpected non-binary message on /files!");
    }
    auto message = avro::NewMessage(frame->data);
    if (!message) {
      LOG_ERRORF("Failed to decode message for /files: {}", message.error());
      return Fail(message.error());
    }
    return message;
  }

  // A peer that takes nothing within the write deadline loses the connection.
  Result<void> Write(const avro::Message& message) override {
    auto bytes = message.ToBytes();
    if (!bytes) {
      LOG_ERRORF("Failed to encode message for /files: {}", bytes.error());
      return Fail(bytes.error());
    }
    // Queued: the next part is read and encoded while this one goes out. A failure shows at the
    // next answer, and a download ends at its first failed part either way.
    return link_->WriteAhead(std::move(*bytes), true, Clock::now() + write_deadline_);
  }

  // Takes the same queue as Write, so encoded parts and the final answer leave in the order they
  // were handed over. The deadline is counted anew for each message.
  Result<void> WriteEncoded(std::string bytes) override {
    return link_->WriteAhead(std::move(bytes), true, Clock::now() + write_deadline_);
  }

 private:
  std::shared_ptr<net::Link> link_;
  const Clock::duration write_deadline_;
};

// The answers to one GetFile request, through its context.
class ContextAnswers final : public Answers {
 public:
  ContextAnswers(avro::MessageContext& context, std::string stream_id)
      : context_(context), stream_id_(std::move(stream_id)) {}

  // The body is encoded directly: a part costs no generic Avro values (see GetFileResponsePart),
  // and its bytes are copied once, into the message.
  Result<void> SendPart(std::string_view part) override {
    LOG_DEBUGF("Sending part: {} bytes", part.size());
    // The body is three views, one of them into head_, which the next part overwrites; they serve
    // for this call only.
    return context_.SendPartialEncoded(kGetFileResponse, GetFileResponsePart(stream_id_, part, head_));
  }
  Result<void> SendFinal() override {
    LOG_DEBUG("Sending final part");
    return context_.SendResponse(kGetFileResponse, {{"streamId", stream_id_}});
  }
  void SendError(const std::string& text) override {
    (void)context_.SendResponse(kGetFileResponse, {{"streamId", stream_id_}, {"error", text}});
  }

 private:
  // Borrowed: this object lives on the stack of handleGetFile and ends before the context does.
  avro::MessageContext& context_;
  const std::string stream_id_;
  std::string head_;  // the last part's body up to the part's bytes, its room used again
};

// One "/files" connection with its request loop and its timers (the Handler of the connection).
struct Session {
  // The proxy is built from the member `link`, since `l` has been moved from by then. This needs
  // `link` declared before `proxy`.
  Session(std::shared_ptr<net::Link> l, Clock::duration write_deadline, std::unique_ptr<avro::Registry> r)
      : link(std::move(l)), proxy(link, write_deadline), registry(std::move(r)) {}

  // Called from the timers on the I/O loop as well as from connect, CloseSession and Stop, and
  // possibly more than once for a session, hence the atomic flag.
  void CloseLink() {
    closed = true;
    link->Close();
  }
  // Its task has ended and its connection is closed: nothing of it is left to wait for.
  bool Over() const { return loop_ended && closed; }

  std::shared_ptr<net::Link> link;
  MessageProxy proxy;
  std::unique_ptr<avro::Registry> registry;
  platform::Thread thread;
  // Set by the session's task and read by reap on another thread. It does not make the session
  // over by itself: until CloseLink has run too, the session stays in the list and counts towards
  // kMaxFileSessions.
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> closed{false};
  // Tells startTimers that a GetFile came before the timers existed, when there was nothing to
  // cancel yet.
  std::atomic<bool> got_get_file{false};

  // On the I/O loop only.
  std::optional<boost::asio::steady_timer> get_file_timer;
  // Limits the whole session; a GetFile does not stop it.
  std::optional<boost::asio::steady_timer> session_timer;
  // Lets the step posted by CloseSession do nothing when the timers were not started or have
  // already been stopped.
  bool timers_waiting = false;
};

class Uploader final : public FileUploader {
 public:
  Uploader(std::string url, net::TlsConfig tls, sys::System& system, util::Chan<msg::Record> send,
           platform::IoLoop& loop, const LogFiles& logs, UploaderTiming timing)
      : url_(std::move(url)),
        tls_(std::move(tls)),
        system_(system),
        send_(std::move(send)),
        loop_(loop),
        logs_(logs),
        timing_(timing) {}
  ~Uploader() override { Stop(); }

  void OpenSession(const msg::Message& request) override;
  void CloseSession(const msg::Message& request) override;
  void Stop() override;

 private:
  // Replies on the management link; waits while the link is down.
  void reply(msg::Message message) { send_.send(msg::Record(std::move(message))); }
  Result<std::shared_ptr<Session>> connect(const std::string& stream_id);
  void requestLoop(Session& session);
  void handleGetFile(const std::shared_ptr<Session>& session, avro::MessageContext& context);
  void startTimers(const std::shared_ptr<Session>& session);
  // Joins and drops the sessions that are over.
  void reap();

  const std::string url_;
  const net::TlsConfig tls_;
  // The system, the loop and the logs are borrowed and must outlive the uploader, whose destructor
  // still uses the loop through Stop.
  sys::System& system_;
  const util::Chan<msg::Record> send_;
  platform::IoLoop& loop_;
  const LogFiles& logs_;
  const UploaderTiming timing_;

  // Guards current_, sessions_ and stopped_. It is not held during a Join: reap and Stop first
  // move the sessions into a list of their own.
  std::mutex m_;
  // The session connected last, which is the one CloseSession closes. It may still point to a
  // session that reap has already joined.
  std::shared_ptr<Session> current_;
  std::list<std::shared_ptr<Session>> sessions_;  // every session not yet reaped
  bool stopped_ = false;
};

void Uploader::OpenSession(const msg::Message& request) {
  LOG_INFOF("Received OpenFileStreamSession message: {}", request);
  LOG_NOTICEF("WSSCONN:Received OpenFileStreamSession message: {}", request);
  const auto stream_id = svc::StringMember(request, "streamId");
  // Starting from this failure sends a request without a streamId down the same error path as a
  // failed connect. A session that succeeded therefore implies a streamId, which the lines after
  // the check rely on.
  Result<std::shared_ptr<Session>> session = Fail("Failed to parse request data: streamId is not a string");
  if (stream_id) {
    LOG_DEBUGF("Prepairing to create file session {}", *stream_id);
    LOG_NOTICEF("WSSCONN:Prepairing to create file session {}", *stream_id);
    session = connect(*stream_id);
  }
  if (!session) {
    const auto text = fmt::format("Failed to open File Stream session {}: {}", stream_id.value_or(""), session.error());
    LOG_ERROR(text);
    reply(msg::NewError(request, msg::MessageType::OpenFileStreamSessionResponse, json{{"message", text}}));
    return;
  }
  LOG_INFOF("File Stream Session {} was created successfully", *stream_id);
  reply(msg::NewResponse(request, msg::MessageType::OpenFileStreamSessionResponse, std::nullopt));
  // Started after the reply, because reply can wait for the management link and that wait should
  // not use up the time allowed for GetFile. The session's task is already running, so a GetFile
  // may arrive first.
  startTimers(*session);
}

Result<std::shared_ptr<Session>> Uploader::connect(const std::string& stream_id) {
  // Drops ended sessions first, so that they do not count against the limit checked below.
  reap();
  const std::string serial = system_.GetSerialNumber();
  const std::string url = SessionUrl(url_, serial, stream_id);
  LOG_INFOF("Intiating connection to {}", url);
  // Dialled without holding m_, as this can take the whole handshake time-out; the limit and
  // stopped_ are therefore checked afterwards.
  auto dialed = net::WsLink::Dial(loop_, url, tls_,
                                  {.handshake_timeout = timing_.handshake,
                                   .read_limit = kMaxMessageSize,
                                   .write_gather = kWriteGather});
  if (!dialed) {
    LOG_ERRORF("Failed to connect to server: {}", dialed.error());
    return Fail(dialed.error());
  }

  auto registry = avro::NewRegistry(serial);
  auto session = std::make_shared<Session>(dialed->link, timing_.write_deadline, std::move(registry));
  // The registry belongs to the session: its handler holds the session weakly.
  session->registry->RegisterHandler(std::string(kGetFile),
                                     [this, weak = std::weak_ptr(session)](avro::MessageContext& context) {
                                       // A strong pointer would make a cycle from session to
                                       // registry to handler, and the session would never be
                                       // freed. The plain `this` stays valid because the
                                       // destructor joins the tasks on which the handler runs.
                                       if (auto s = weak.lock()) handleGetFile(s, context);
                                     });
  {
    // The check and the insertion share one lock. Two opens at once cannot both take the last
    // place, and Stop either is seen here through stopped_ or finds the session in the list.
    std::lock_guard lock(m_);
    if (stopped_ || sessions_.size() >= kMaxFileSessions) {
      session->CloseLink();
      if (stopped_) return Fail("the file uploader has stopped");
      return Fail(fmt::format("too many sessions ({})", kMaxFileSessions));
    }
    // The session is kept in the list before its task starts, and its task is joined before the
    // session leaves the list.
    auto thread = platform::Thread::Start("files", [this, s = session.get()] { requestLoop(*s); });
    // The session is not in the list yet, so neither reap nor Stop would close this link.
    if (!thread) {
      session->CloseLink();
      return Fail(thread.error());
    }
    // The task is already running, but it does not touch `thread`, and reap cannot see the session
    // until it is in the list.
    session->thread = std::move(*thread);
    sessions_.push_back(session);
    current_ = session;
  }
  LOG_INFOF("/files connected successfully: {}", dialed->response);
  return session;
}

// Handles one request at a time: a download runs to its end inside HandleRequest before the next
// envelope is read. A failed read or a failure from the registry ends the loop.
void Uploader::requestLoop(Session& session) {
  for (;;) {
    auto request = session.proxy.Read();
    if (!request) break;
    if (!session.registry->HandleRequest(*request, session.proxy)) break;
  }
  // Set as the last step, so a Join that follows it waits only for the task to return, not for a
  // download.
  session.loop_ended = true;
}

void Uploader::handleGetFile(const std::shared_ptr<Session>& session, avro::MessageContext& context) {
  LOG_DEBUG("Handling GetFile request on /files...");
  // The session's GetFile timer stops.
  session->got_get_file = true;
  // The flag is set before this step is posted, and both this step and the one in startTimers run
  // on the loop. If the timers start first, the timer is found and cancelled here; if this step
  // runs first, the other one sees the flag and starts no GetFile timer.
  loop_.Post([session] {
    if (session->get_file_timer) session->get_file_timer->cancel();
  });

  auto body = context.BodyReader();
  if (!body) {
    const Error error("Decoding errors: [no request body]");
    context.SendDecodingError(error);
    LOG_ERRORF("Bad request body: {}", error);
    return;
  }
  FileRequest request{
      .stream_id = body->GetString("streamId"),
      .target = body->GetEnumValue("target"),
      .path = body->GetString("path"),
      .compressed = body->GetBool("compressed", false),
      .archived = body->GetBool("archived", false),
  };
  // Errors from reading the fields are asked for once, after all five, so no download starts from
  // a half-read request.
  if (auto errors = body->Errors()) {
    context.SendDecodingError(*errors);
    LOG_ERRORF("Bad request body: {}", *errors);
    return;
  }
  LOG_DEBUGF("GetFile request parameters: streamId = {},target = {}, path = {}, compressed = {}, archived = {}",
             request.stream_id, request.target, request.path, request.compressed, request.archived);
  ContextAnswers answers(context, request.stream_id);
  // Failures are answered through `answers`, so there is no result to look at here.
  Download(request, logs_, answers);
}

void Uploader::startTimers(const std::shared_ptr<Session>& session) {
  const UploaderTiming timing = timing_;
  // Captures copies and the loop rather than `this`, so the step does not depend on the uploader
  // still being there.
  loop_.Post([session, timing, &loop = loop_] {
    // A session closed before this step ran gets no timers; they would only keep it in memory
    // until they fired.
    if (session->closed) return;
    session->timers_waiting = true;
    session->session_timer.emplace(loop.Context(), timing.session_limit);
    // The handler owns a share of the session, which therefore lives at least until the timer
    // fires or is cancelled. An error code means cancelled, and the link is then left alone.
    session->session_timer->async_wait([session](boost::system::error_code ec) {
      if (ec) return;
      session->CloseLink();
      LOG_ERROR("Timeout CloseFileSession");
    });
    if (session->got_get_file) return;  // a request came before the timers started
    session->get_file_timer.emplace(loop.Context(), timing.get_file_wait);
    session->get_file_timer->async_wait([session](boost::system::error_code ec) {
      if (ec) return;
      session->CloseLink();
      // The session timer was created before this one, so it exists here. Cancelling it also
      // releases its handler's share of the session.
      session->session_timer->cancel();
      session->timers_waiting = false;
      LOG_ERROR("Timeout GetFile request");
    });
  });
}

void Uploader::CloseSession(const msg::Message& request) {
  LOG_INFOF("Received CloseFileStreamSession message: {}", request);
  const auto stream_id = svc::StringMember(request, "streamId");
  if (!stream_id) {
    const auto text = fmt::format("Failed to close File Stream session {}: {}", "",
                                  "Failed to parse request data: streamId is not a string");
    LOG_ERROR(text);
    reply(msg::NewError(request, msg::MessageType::CloseFileStreamSessionResponse, json{{"message", text}}));
    return;
  }
  std::shared_ptr<Session> session;
  {
    // Only the pointer is copied under the lock; the share it holds keeps the session alive for
    // the steps below.
    std::lock_guard lock(m_);
    session = current_;
  }
  if (session) {
    // The timers belong to the I/O loop, so they are cancelled there and not on the calling
    // thread.
    loop_.Post([session] {
      if (!session->timers_waiting) return;
      LOG_INFO("Cleaning timers");
      session->timers_waiting = false;
      if (session->get_file_timer) session->get_file_timer->cancel();
      if (session->session_timer) session->session_timer->cancel();
    });
    session->CloseLink();
  }
  // Joins the session just closed only if its task has already ended. Otherwise it stays in the
  // list for the next open or close, or for Stop.
  reap();
  LOG_INFOF("File Stream Session {} was closed successfully", *stream_id);
  // With no session open the request is still answered as a success.
  reply(msg::NewResponse(request, msg::MessageType::CloseFileStreamSessionResponse, std::nullopt));
}

// Sessions that are over are moved out under the lock and joined after it is released. Those with
// a running task or an open link are passed over, so this does not wait for a download.
void Uploader::reap() {
  std::list<std::shared_ptr<Session>> over;
  {
    std::lock_guard lock(m_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->Over()) {
        over.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : over) session->thread.Join();
}

// May run twice, once by a direct call and again from the destructor; the second run finds an
// empty list.
void Uploader::Stop() {
  std::list<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    all.swap(sessions_);
    current_.reset();
  }
  // Links are closed before the joins, because a task waiting in Read for its peer would otherwise
  // hold up Join.
  for (auto& session : all) session->CloseLink();
  // The step borrows `all`, so it relies on Call returning only once the step has run. `closed` is
  // already set: a start step that ran earlier has its timers cancelled here, and a later one
  // returns at once.
  loop_.Call([&all] {
    for (auto& session : all) {
      session->timers_waiting = false;
      if (session->get_file_timer) session->get_file_timer->cancel();
      if (session->session_timer) session->session_timer->cancel();
    }
  });
  for (auto& session : all) session->thread.Join();
}

}  // namespace

// Builds the body as three pieces so that the part's bytes are not copied here. The views point
// into `head` and `part`, which must stay unchanged until they have been used.
std::array<std::string_view, 3> GetFileResponsePart(std::string_view stream_id, std::string_view part,
                                                    std::string& head) {
  // streamId; filePart: the union's second branch (bytes); progress and error: null.
  head.clear();
  avro::AppendBytes(head, stream_id);
  head += '\x02';
  // Avro writes a length as a zigzag varint: 4096 becomes 8192, sent as the two bytes 80 40 in
  // hexadecimal.
  avro::AppendLong(head, static_cast<int64_t>(part.size()));
  // Each null is union branch 0, a single zero byte. The array is static so that the returned view
  // outlives the call.
  static constexpr char kNulls[2] = {};
  return {head, part, std::string_view(kNulls, 2)};
}

std::string SessionUrl(const std::string& files_url, std::string_view client_id, std::string_view stream_id) {
  // The ids are escaped so that an "&" or "=" in one cannot start another parameter. The "?" is
  // added unconditionally, so files_url must come without a query.
  return fmt::format("{}?clientId={}&streamId={}", files_url, platform::QueryEscape(client_id),
                     platform::QueryEscape(stream_id));
}

std::unique_ptr<FileUploader> NewFileUploader(std::string url, net::TlsConfig tls, sys::System& system,
                                              util::Chan<msg::Record> send, platform::IoLoop& loop,
                                              const LogFiles& logs, UploaderTiming timing) {
  return std::make_unique<Uploader>(std::move(url), std::move(tls), system, std::move(send), loop, logs, timing);
}

}  // namespace agent::files
