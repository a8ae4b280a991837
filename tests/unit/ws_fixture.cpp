/*
 * Makes a throwaway CA and server certificate, then serves TLS WebSocket connections from a single
 * loop thread while test threads steer them through blocking calls. An accepted socket becomes a
 * Session, which goes through the TLS handshake and the upgrade, is queued for Accept, and then
 * reads until an error or StopReading. Calls that act on a connection post their work to the loop,
 * because the streams belong to that thread. What the loop learns goes back through queues and
 * optionals guarded by a mutex, with a condition variable to wake the waiting test. Shutdown
 * closes the sockets on the loop, so that pending operations fail, the loop runs out of work and
 * the thread can be joined.
 */
#include "ws_fixture.hpp"

#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace agent::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// --- Certificates, made with OpenSSL's C API: a CA and a server certificate it signs. ---

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names subject and issuer because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The certificate's key must
// therefore be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with the common name `cn`, signed by the issuer (self-signed when
// issuer is null). `alt_names` is a subjectAltName value; empty makes a CA.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& alt_names) {
  // Counts across the whole process, so certificates from one issuer never share a serial: the
  // first server's CA gets 1 and its leaf 2, the next server's 3 and 4.
  static long serial = 1;
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied as the issuer name below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (alt_names.empty()) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" extension copies this identifier from the CA, so the CA must carry it
    // before a leaf is made.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into a string before
  // BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string AltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    in6_addr addr;
    const bool ip = inet_pton(AF_INET, n.c_str(), &addr) == 1 || inet_pton(AF_INET6, n.c_str(), &addr) == 1;
    if (!out.empty()) out += ",";
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

}  // namespace

// --- Sessions ---

// A plain TLS socket under the WebSocket layer: Beast's own TLS and TCP stream wrappers add
// templates (and compile time) that a test server on loopback does not need.
using WsStream = websocket::stream<net::ssl::stream<tcp::socket>>;

struct WsServer::Session::Impl {
  Impl(WsServer* s, tcp::socket socket) : server(s), ws(std::move(socket), s->tls_) {}

  // Not owned: the server must outlive every session handle a test keeps, since the session's
  // methods post to its loop and the socket is bound to that loop.
  WsServer* server;
  WsStream ws;
  // Loop only:
  beast::flat_buffer buffer;
  // Describes the message being read: cleared at the first sign of a frame without FIN, and set
  // again once the message is complete.
  bool one_frame = true;
  bool reading = true;
  std::string server_name;  // set before the session is handed out
  // Shared with the test thread:
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> messages;
  std::deque<std::string> controls;
  std::optional<uint16_t> ended;
  std::optional<std::string> close_frame;

  // Runs fn under the lock and wakes all waiters, because one condition variable serves messages,
  // control frames, the close frame and the end alike.
  void Push(auto&& fn) {
    std::lock_guard lock(m);
    fn();
    cv.notify_all();
  }
  // The caller holds the lock. The result is the predicate's value at the end, so false means the
  // time ran out with the condition still unmet.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, std::unique_lock<std::mutex>& lock, Pred pred) {
    return cv.wait_for(lock, timeout, pred);
  }
};

WsServer::Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsServer::Session::~Session() = default;

// Runs on the loop. The session must already be owned by a shared_ptr, or shared_from_this throws.
// Without a handshake the session is queued as it is and no read is started, so nothing ever sets
// its end.
void WsServer::Session::Start(bool handshake) {
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (!handshake) {
    std::lock_guard lock(s.server->m_);
    s.server->accepted_.push_back(self);
    s.server->cv_.notify_all();
    return;
  }
  s.ws.read_message_max(64 * 1024 * 1024);
  // Keeps Beast from splitting a long message, so that each Send leaves as one frame.
  s.ws.auto_fragment(false);
  // Beast calls this from within a read. It captures a plain reference because the stream that
  // stores the callback is part of Impl: a shared_ptr to the session would form a cycle and keep
  // it alive for good.
  s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // The payload of a close frame is passed here as its reason text only; the code has to come
      // from reason(), which Beast has filled in by now.
      const uint16_t code = s.ws.reason().code;
      s.Push([&] { s.close_frame = code == websocket::close_code::none ? "" : std::to_string(code); });
      return;
    }
    std::string event = (kind == websocket::frame_type::ping ? "ping:" : "pong:") + std::string(payload);
    s.Push([&] { s.controls.push_back(std::move(event)); });
  });
  // A session that fails before the upgrade is done is never queued, so the test sees Accept time
  // out rather than a broken session.
  auto fail = [self](beast::error_code) { self->impl_->Push([&] { self->impl_->ended = 0; }); };
  s.ws.next_layer().async_handshake(net::ssl::stream_base::server, [self, fail](beast::error_code ec) {
    if (ec) return fail(ec);
    self->impl_->ws.async_accept([self, fail](beast::error_code ec) {
      if (ec) return fail(ec);
      if (const char* name = SSL_get_servername(self->impl_->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        self->impl_->server_name = name;
      }
      {
        std::lock_guard lock(self->impl_->server->m_);
        self->impl_->server->accepted_.push_back(self);
        self->impl_->server->cv_.notify_all();
      }
      self->ReadNext();
    });
  });
}

// Keeps one read in flight: the handler stores what came and calls this again, which is also where
// the reading flag is checked. The buffer gathers the pieces of a message across reads.
void WsServer::Session::ReadNext() {
  Impl& s = *impl_;
  if (!s.reading) return;
  s.ws.async_read_some(s.buffer, 0, [self = shared_from_this()](beast::error_code ec, size_t) {
    Impl& s = *self->impl_;
    if (ec) {
      // A close code from the client exists only when the read failed with error::closed; any
      // other failure, such as a reset or a protocol error, is reported as 0.
      const uint16_t code = ec == websocket::error::closed ? s.ws.reason().code : 0;
      s.Push([&] { s.ended = code; });
      return;
    }
    // The hint tells whether the frame being read is the last of its message: for a frame
    // without FIN it is at least the size asked for.
    if (!s.ws.is_message_done()) {
      // A single 70000-byte frame may also take several reads, but the hint is then the bytes left
      // in it, far below SIZE_MAX, so one_frame stays true.
      if (s.ws.read_size_hint(SIZE_MAX) == SIZE_MAX) s.one_frame = false;
    } else {
      Message msg{beast::buffers_to_string(s.buffer.data()), s.ws.got_binary(), s.one_frame};
      s.buffer.consume(s.buffer.size());
      s.one_frame = true;
      s.Push([&] { s.messages.push_back(std::move(msg)); });
    }
    self->ReadNext();
  });
}

namespace {

// Runs `start(done)` on the loop and waits for done(ok), at most `timeout`.
template <class F>
bool RunAndWait(net::io_context& ioc, std::chrono::milliseconds timeout, F start) {
  // The promise is shared with the completion handler, which may run after a timeout has already
  // sent the caller away. A timeout only stops the waiting; the operation itself goes on. Never
  // call this on the loop thread: it would wait for work that only that thread can run.
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  net::post(ioc, [promise, start = std::move(start)]() mutable {
    start([promise](beast::error_code ec) { promise->set_value(!ec); });
  });
  // get() would block on an unfinished operation, so it is reached only when the future is ready.
  return future.wait_for(timeout) == std::future_status::ready && future.get();
}

}  // namespace

bool WsServer::Session::Send(const std::string& data, bool binary, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  // net::buffer does not own its bytes. The completion handler holds this copy until the write
  // ends, even if Send has returned false long before. Beast allows one message write at a time,
  // so do not Send again while a timed-out one is still pending.
  auto payload = std::make_shared<std::string>(data);
  return RunAndWait(impl_->server->ioc_, timeout, [self, payload, binary](auto done) {
    self->impl_->ws.binary(binary);
    self->impl_->ws.async_write(net::buffer(*payload),
                                [self, payload, done](beast::error_code ec, size_t) { done(ec); });
  });
}

// Beast does not know about these bytes, so no other write on this session may be in progress:
// overlapping writes on one TLS stream are not allowed.
bool WsServer::Session::SendRaw(const std::string& bytes, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  auto payload = std::make_shared<std::string>(bytes);
  return RunAndWait(impl_->server->ioc_, timeout, [self, payload](auto done) {
    net::async_write(self->impl_->ws.next_layer(), net::buffer(*payload),
                     [self, payload, done](beast::error_code ec, size_t) { done(ec); });
  });
}

// The payload may have at most 125 bytes, the limit of a control frame. Beast builds the frame in
// storage of its own, so unlike Send nothing has to be kept until completion.
bool WsServer::Session::Ping(const std::string& payload, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  return RunAndWait(impl_->server->ioc_, timeout, [self, payload](auto done) {
    self->impl_->ws.async_ping(websocket::ping_data(payload), [self, done](beast::error_code ec) { done(ec); });
  });
}

void WsServer::Session::Close(uint16_t code) {
  net::post(impl_->server->ioc_, [self = shared_from_this(), code] {
    self->impl_->ws.async_close(websocket::close_reason(code), [self](beast::error_code ec) {
      // The client's answer, when this side's close read it (the reader sees it otherwise).
      Impl& s = *self->impl_;
      const uint16_t answer = s.ws.reason().code;
      if (!ec) s.Push([&] { s.close_frame = answer == websocket::close_code::none ? "" : std::to_string(answer); });
    });
  });
}

// Messages that arrived before the end are still handed out. After two messages and a close, two
// calls return them and the third gives nullopt at once instead of waiting.
std::optional<WsServer::Message> WsServer::Session::Receive(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.m);
  if (!s.WaitFor(timeout, lock, [&] { return !s.messages.empty() || s.ended; }) || s.messages.empty()) {
    return std::nullopt;
  }
  Message msg = std::move(s.messages.front());
  s.messages.pop_front();
  return msg;
}

std::optional<std::string> WsServer::Session::Control(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.m);
  if (!s.WaitFor(timeout, lock, [&] { return !s.controls.empty() || s.ended; }) || s.controls.empty()) {
    return std::nullopt;
  }
  std::string event = std::move(s.controls.front());
  s.controls.pop_front();
  return event;
}

// Takes nothing away, so repeated calls give the same answer. The wait's result can be ignored
// because ended is still empty after a timeout.
std::optional<uint16_t> WsServer::Session::Ended(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.m);
  s.WaitFor(timeout, lock, [&] { return s.ended.has_value(); });
  return s.ended;
}

// Waits for the close frame alone: on a connection that ended without one, this takes the full
// timeout.
std::optional<std::string> WsServer::Session::CloseFrame(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.m);
  s.WaitFor(timeout, lock, [&] { return s.close_frame.has_value(); });
  return s.close_frame;
}

// Needs no lock: the name is written before the session is queued under the server's mutex, and
// Accept takes the same mutex to hand it out.
const std::string& WsServer::Session::ServerName() const { return impl_->server_name; }

// The flag belongs to the loop, so it is changed there. Once reading has stopped, pings go
// unanswered, a later end goes unnoticed, and unread data fills the socket buffers until the
// client's writes block.
void WsServer::Session::StopReading() {
  net::post(impl_->server->ioc_, [self = shared_from_this()] { self->impl_->reading = false; });
}

// Closing the socket makes a pending read fail, and its handler then records the end as 0.
void WsServer::Session::Drop() {
  net::post(impl_->server->ioc_, [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->impl_->ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->impl_->ws).close(ignored);
  });
}

// --- Server ---

WsServer::WsServer(Options options)
    : options_(std::move(options)), tls_(net::ssl::context::tls_server), acceptor_(ioc_), unix_acceptor_(ioc_) {
  // The keys and certificates are freed when the constructor returns; the TLS context keeps
  // references of its own to the leaf and its key.
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  Check(ca_key && key, "EVP_EC_gen");
  Cert ca = MakeCert(ca_key.get(), "Agent Test CA", nullptr, nullptr, "");
  Cert leaf = MakeCert(key.get(), options_.names.empty() ? "server" : options_.names.front(), ca.get(),
                       ca_key.get(), AltNames(options_.names));
  ca_pem_ = Pem(ca.get());
  Check(SSL_CTX_use_certificate(tls_.native_handle(), leaf.get()) == 1, "use certificate");
  // Loaded after the certificate, so OpenSSL also checks that the two belong together.
  Check(SSL_CTX_use_PrivateKey(tls_.native_handle(), key.get()) == 1, "use key");
  // Every record header read: those of application data are counted (under TLS 1.3 the
  // encrypted handshake's last records are too, all before the WebSocket upgrade).
  SSL_CTX_set_msg_callback_arg(tls_.native_handle(), &records_);
  // New connections inherit the callback from the context, so it is installed before any is
  // accepted. It runs on the loop while tests read the count from their own threads, hence the
  // atomic. OpenSSL also calls it for outgoing records and for message bodies; the conditions
  // leave only received headers, whose first byte is the record type.
  SSL_CTX_set_msg_callback(tls_.native_handle(), [](int write_p, int, int content_type, const void* buf, size_t len,
                                                     SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 1 &&
        static_cast<const uint8_t*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
      ++*static_cast<std::atomic<size_t>*>(arg);
    }
  });

  acceptor_.open(tcp::v4());
  if (options_.socket_buffer > 0) {
    // Set before listen so that accepted sockets start with them (and a small window).
    acceptor_.set_option(net::socket_base::receive_buffer_size(options_.socket_buffer));
    acceptor_.set_option(net::socket_base::send_buffer_size(options_.socket_buffer));
  }
  acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  acceptor_.listen();
  // Port 0 in the bind lets the kernel choose, so the real number can be read only after it.
  port_ = acceptor_.local_endpoint().port();
  // Started before the thread, because run() returns at once when the loop has no pending work.
  DoAccept();
  // The path is unlinked first, since bind fails on a socket file that already exists.
  if (!options_.unix_path.empty()) {
    ::unlink(options_.unix_path.c_str());
    unix_acceptor_.open();
    unix_acceptor_.bind(net::local::stream_protocol::endpoint(options_.unix_path));
    unix_acceptor_.listen();
    DoAcceptUnix();
  }
  auto thread = platform::Thread::Start("wsfix", [this] { ioc_.run(); }, 2 * 1024 * 1024);
  if (!thread) throw std::runtime_error(thread.error().text());
  thread_ = std::move(*thread);
}

// Sockets and acceptors are used on the loop thread, so they are closed there. Their pending
// operations then complete with errors and start no new ones, which lets run() return.
WsServer::~WsServer() {
  net::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    unix_acceptor_.close(ignored);
    std::lock_guard lock(m_);
    for (auto& s : all_) beast::get_lowest_layer(s->impl_->ws).close(ignored);
  });
  thread_.Join();  // the loop ends once every operation has finished
  std::lock_guard lock(m_);
  accepted_.clear();
  all_.clear();
}

std::string WsServer::Url(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(port_) + "/manager";
}

// Sessions come out in the order they finished their upgrade, which can differ from the order of
// the TCP connections.
std::shared_ptr<WsServer::Session> WsServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return !accepted_.empty(); })) return nullptr;
  auto s = std::move(accepted_.front());
  accepted_.pop_front();
  return s;
}

// Blocks the calling thread until the server has ended the connection, using a loop of its own.
// The fragment size must be above 0, or the cutting loop would not advance.
void WsServer::WriteFragmented(const std::string& data, size_t fragment) {
  // A client by hand, over TLS: the upgrade, the message as frames of `fragment` bytes, a close.
  // (A Beast client would add a second set of its WebSocket templates to this file's build.)
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.add_certificate_authority(net::buffer(ca_pem_));
  tls.set_verify_mode(net::ssl::verify_peer);
  net::ssl::stream<tcp::socket> stream(ioc, tls);
  stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  stream.handshake(net::ssl::stream_base::client);
  net::write(stream, net::buffer(std::string_view(
                         "GET /manager HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string reply;
  net::read_until(stream, net::dynamic_buffer(reply), "\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 101")) throw std::runtime_error("no upgrade: " + reply);

  // Client frames are masked; a zero key leaves the payload as it is.
  std::string frames;
  auto frame = [&frames](uint8_t opcode, bool fin, std::string_view payload) {
    frames += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint64_t n = payload.size();
    // Lengths below 126 fit in the second header byte. Up to 65535 that byte holds 126 and two
    // length bytes follow, above that 127 and eight, highest byte first: 4096 is written as 126,
    // 0x10, 0x00.
    if (n < 126) {
      frames += static_cast<char>(0x80 | n);
    } else {
      const int bytes = n <= 0xffff ? 2 : 8;
      frames += static_cast<char>(0x80 | (bytes == 2 ? 126 : 127));
      for (int i = bytes - 1; i >= 0; --i) frames += static_cast<char>(n >> (8 * i));
    }
    frames.append(4, '\0');
    frames += payload;
  };
  const std::string_view text(data);
  // The first frame has the text opcode, later ones the continuation opcode, and the last has FIN.
  // 20000 bytes cut at 4096 give four full frames and one of 3616. The exit test comes after the
  // frame, so empty data still sends one empty frame.
  for (size_t at = 0;; at += fragment) {
    const bool last = at + fragment >= text.size();
    frame(at == 0 ? 0x1 : 0x0, last, text.substr(at, fragment));
    if (last) break;
  }
  frame(0x8, true, std::string_view("\x03\xe8", 2));  // close, 1000
  net::write(stream, net::buffer(frames));
  // Until the server ends the connection after its close frame.
  beast::error_code ec;
  char sink[256];
  while (!ec) stream.read_some(net::buffer(sink), ec);
}

// The session is listed in all_ before it starts, so the destructor can also close one that is
// still in, or stuck before, its handshake.
void WsServer::AddSession(tcp::socket socket) {
  auto session = std::make_shared<Session>(std::make_unique<Session::Impl>(this, std::move(socket)));
  {
    std::lock_guard lock(m_);
    all_.push_back(session);
  }
  session->Start(!options_.stall_handshake);
}

// Each accept starts the next. After an error none is started, so the acceptor no longer keeps the
// loop running.
void WsServer::DoAccept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    AddSession(std::move(socket));
    DoAccept();
  });
}

// A unix connection runs the same sessions: its descriptor serves a TCP socket object as well.
void WsServer::DoAcceptUnix() {
  unix_acceptor_.async_accept([this](beast::error_code ec, net::local::stream_protocol::socket socket) {
    if (ec) return;  // closed
    tcp::socket as_tcp(ioc_);
    // release gives up the descriptor without closing it, so the TCP object can take it over. If
    // either step fails, no session is made and accepting goes on.
    const int fd = socket.release(ec);
    if (!ec) as_tcp.assign(tcp::v4(), fd, ec);
    if (!ec) AddSession(std::move(as_tcp));
    DoAcceptUnix();
  });
}

}  // namespace agent::test
