// A TLS WebSocket server inside the test process, for the link tests: it listens on 127.0.0.1
// (a free port) with a certificate made at start-up by its own CA, and runs on a thread of its
// own. Each accepted connection is a Session that the test drives: send messages, pings and a
// close frame, take the client's messages and control frames, stop reading, drop the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/thread.hpp"

namespace agent::test {

using namespace std::chrono_literals;

class WsServer {
 public:
  struct Options {
    // The names the server certificate is issued for; IP addresses go in as IP entries.
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    // Accept TCP connections and never answer the TLS handshake.
    bool stall_handshake = false;
    // SO_RCVBUF and SO_SNDBUF of accepted sockets when not 0, so that a client's writes block
    // soon once the session stops reading.
    int socket_buffer = 0;
    // When set, the server also listens on a unix socket at this path (TLS and WebSocket as on TCP).
    std::string unix_path;
  };

  struct Message {
    std::string data;
    bool binary = false;
    bool one_frame = true;  // the message came as a single frame (FIN set on the first)
  };

  class Session;

  WsServer() : WsServer(Options{}) {}
  explicit WsServer(Options options);
  // Drops every connection and stops the thread.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t Port() const { return port_; }
  // "wss://<host>:<port>/manager".
  std::string Url(const std::string& host = "127.0.0.1") const;
  // The PEM of the CA that issued the server certificate.
  const std::string& CaPem() const { return ca_pem_; }

  // The next accepted connection (after the WebSocket upgrade, or after the TCP accept when the
  // handshake stalls), nullptr when none comes in time.
  std::shared_ptr<Session> Accept(std::chrono::milliseconds timeout = 5s);

  // TLS records of application data read from clients so far, all connections together: how
  // many writes the clients' bytes came in.
  size_t RecordsReceived() const { return records_.load(); }

  // Checks the fixture itself: dials the server with a plain Beast client (trusting its CA),
  // writes one text message that Beast cuts into frames of `fragment` bytes, and closes.
  void WriteFragmented(const std::string& data, size_t fragment);

 private:
  friend class Session;

  void DoAccept();
  void DoAcceptUnix();
  void AddSession(boost::asio::ip::tcp::socket socket);

  Options options_;
  std::atomic<size_t> records_{0};
  std::string ca_pem_;
  uint16_t port_ = 0;
  boost::asio::io_context ioc_{1};
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::local::stream_protocol::acceptor unix_acceptor_;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Session>> accepted_;
  // Every session: a connection stays open, even one whose handle the test let go, until the
  // test drops it or the server ends.
  std::vector<std::shared_ptr<Session>> all_;

  platform::Thread thread_;
};

class WsServer::Session : public std::enable_shared_from_this<WsServer::Session> {
 public:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  ~Session();

  // Sends one message as one frame and waits until it is written; false on failure or when the
  // write does not finish within the timeout.
  bool Send(const std::string& data, bool binary = false, std::chrono::milliseconds timeout = 5s);
  // Writes bytes as they are on the TLS stream, past the WebSocket layer (a frame by hand, say),
  // and waits until they are written.
  bool SendRaw(const std::string& bytes, std::chrono::milliseconds timeout = 5s);
  // Sends a ping with the payload and waits until it is written.
  bool Ping(const std::string& payload, std::chrono::milliseconds timeout = 5s);
  // Starts the close handshake with the code; Ended tells when it is over.
  void Close(uint16_t code);

  // The next message from the client; nullopt when none comes in time or the connection ended.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = 5s);
  // The next control frame from the client, as "ping:<payload>" or "pong:<payload>".
  std::optional<std::string> Control(std::chrono::milliseconds timeout = 5s);
  // Waits for the end of the connection as the server reads it: the close code the client sent
  // (0 for a connection that ended without a close frame); nullopt when it has not ended in time.
  std::optional<uint16_t> Ended(std::chrono::milliseconds timeout = 5s);
  // The close frame the client sent: its code in decimal, "" for a close frame without a code;
  // nullopt when none came in time.
  std::optional<std::string> CloseFrame(std::chrono::milliseconds timeout = 5s);

  // The server name the client asked for in the TLS handshake (SNI), "" for none.
  const std::string& ServerName() const;

  // Reads nothing more from the client once the read in flight (if any) finishes.
  void StopReading();
  // Closes the TCP connection without a close frame or TLS shutdown.
  void Drop();

 private:
  friend class WsServer;
  void Start(bool handshake);
  void ReadNext();

  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
