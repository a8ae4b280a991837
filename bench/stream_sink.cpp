// The receiving end of the stream benchmarks (bench/files_throughput.sh, bench/shell_throughput.sh):
// a small service that the agent dials in place of the test service, written so that the
// receiver is never what limits a figure. It speaks just enough of "/manager" to ask for
// sessions, receives "/files" and "/streams" traffic, and times it. Raw senders of the same
// messages from memory (the "send" mode of this program) reach the same receiver, over TLS or
// over a plain port without TLS (the receiver's own ceiling).
//
//   stream_sink serve TLS_PORT PLAIN_PORT CERT KEY SCENARIO [ARGS...]
//     files GET_PLAIN GET_GZIP PART_OUT ROUNDS
//                                         ROUNDS plain GetFile requests, then a gzip one (Avro
//                                         envelopes made by the script); the first part of the
//                                         plain fetch is saved; after each plain fetch it waits
//                                         ("EVENT round N") while the script runs a raw sender
//     shell FILE KEYS IDLE                cat FILE in a session, KEYS single-key echoes, then
//                                         IDLE more idle sessions
//   stream_sink send HOST PORT tls|plain CA PATH_AND_QUERY MESSAGE_FILE|SIZE COUNT
//
// Every connection whose stream id starts with "raw" is counted until its close frame and
// reported. The serving side prints one line per event or figure on its standard output
// ("EVENT ...", "RESULT key value") and waits for a line on its standard input where the script
// measures something ("EVENT idle-baseline", "EVENT idle-sessions", "EVENT round N").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stream_sink: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
template <typename T>
void Result(const std::string& key, T value) {
  Say("RESULT " + key + " " + std::to_string(value));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A received frame; its payload lies in the connection's buffer until the next read.
struct Frame {
  uint8_t opcode = 0;
  std::string_view payload;
};

// XORs bytes with a WebSocket mask key, with the agent's own masking loop: the raw sender's
// masking costs what the agent's does.
void MaskBytes(char* p, size_t n, const uint8_t key[4]) {
  auto* bytes = reinterpret_cast<uint8_t*>(p);
  agent::net::MaskBytes(bytes, bytes, n, {key[0], key[1], key[2], key[3]});
}

// One WebSocket connection over TLS or plain TCP on a non-blocking socket. Reading and writing
// take one lock each call, so one thread may read while another writes (OpenSSL's SSL object
// allows one call at a time).
class Conn {
 public:
  Conn(int fd, SSL* ssl, bool server) : fd_(fd), ssl_(ssl), server_(server), buf_(256 * 1024) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Makes the socket non-blocking (after the blocking TLS handshake).
  void NonBlocking() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

  // The bytes up to and including the first empty line (an HTTP head).
  std::optional<std::string> ReadHead() {
    for (;;) {
      const std::string_view have(reinterpret_cast<char*>(buf_.data()) + head_, tail_ - head_);
      if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string out(have.substr(0, end + 4));
        head_ += end + 4;
        return out;
      }
      if (tail_ - head_ > 16384 || !Fill()) return std::nullopt;
    }
  }

  // The next data frame (control frames other than close are skipped); empty on close or error.
  std::optional<Frame> ReadFrame() {
    for (;;) {
      if (!Need(2)) return std::nullopt;
      const uint8_t b0 = buf_[head_], b1 = buf_[head_ + 1];
      size_t at = 2;
      uint64_t length = b1 & 0x7f;
      if (length >= 126) {
        const size_t n = length == 126 ? 2 : 8;
        if (!Need(at + n)) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | buf_[head_ + at + i];
        at += n;
      }
      const bool masked = (b1 & 0x80) != 0;
      uint8_t mask[4] = {0, 0, 0, 0};
      if (masked) {
        if (!Need(at + 4)) return std::nullopt;
        std::memcpy(mask, &buf_[head_ + at], 4);
        at += 4;
      }
      if (length > buf_.size() / 2) return std::nullopt;
      if (!Need(at + length)) return std::nullopt;
      char* payload = reinterpret_cast<char*>(&buf_[head_ + at]);
      if (masked) MaskBytes(payload, length, mask);
      const Frame frame{static_cast<uint8_t>(b0 & 0x0f), std::string_view(payload, length)};
      head_ += at + length;
      if (frame.opcode == 0x8) return std::nullopt;
      if (frame.opcode >= 0x8) continue;  // ping or pong
      return frame;
    }
  }

  bool SendFrame(uint8_t opcode, std::string_view payload) {
    std::string frame = Header(opcode, payload.size());
    const size_t at = frame.size();
    frame.append(payload);
    if (!server_) Mask(frame, at);
    return Write(frame.data(), frame.size());
  }

  bool Write(const char* data, size_t n) {
    std::lock_guard lock(mu_);
    while (n > 0) {
      const long wrote = ssl_ != nullptr ? SSL_write(ssl_, data, static_cast<int>(n)) : ::write(fd_, data, n);
      if (wrote > 0) {
        data += wrote;
        n -= static_cast<size_t>(wrote);
      } else if (!Wait(static_cast<int>(wrote), POLLOUT)) {
        return false;
      }
    }
    return true;
  }

  // A client frame header with its mask key, for the raw sender (which masks like any client).
  std::string Header(uint8_t opcode, size_t n) const {
    std::string h(1, static_cast<char>(0x80 | opcode));
    const char mask_bit = server_ ? 0 : static_cast<char>(0x80);
    if (n < 126) {
      h += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n < 65536) {
      h += static_cast<char>(mask_bit | 126);
      h += static_cast<char>(n >> 8);
      h += static_cast<char>(n);
    } else {
      h += static_cast<char>(mask_bit | 127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>(n >> (8 * i));
    }
    if (!server_) h.append(4, '\0');
    return h;
  }

  // Fills the mask key (the four bytes before `at`) and masks the payload from `at` on.
  void Mask(std::string& frame, size_t at) {
    const uint32_t key = static_cast<uint32_t>(rng_());
    uint8_t m[4];
    std::memcpy(m, &key, 4);
    std::memcpy(&frame[at - 4], m, 4);
    MaskBytes(frame.data() + at, frame.size() - at, m);
  }

 private:
  bool Need(size_t n) {
    while (tail_ - head_ < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Reads what is there (at least one byte) behind the unread bytes.
  bool Fill() {
    if (head_ > 0 && (tail_ == head_ || buf_.size() - tail_ < 65536)) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    std::lock_guard lock(mu_);
    for (;;) {
      const size_t room = buf_.size() - tail_;
      const long got = ssl_ != nullptr ? SSL_read(ssl_, buf_.data() + tail_, static_cast<int>(room))
                                       : ::read(fd_, buf_.data() + tail_, room);
      if (got > 0) {
        tail_ += static_cast<size_t>(got);
        return true;
      }
      if (ssl_ == nullptr && got == 0) return false;
      if (!Wait(static_cast<int>(got), POLLIN)) return false;
    }
  }

  // After a call that did not move bytes: waits for the socket as the call asks (the lock is
  // released meanwhile, so a writer can go on); false when the connection failed.
  bool Wait(int rc, short want) {
    short events = want;
    if (ssl_ != nullptr) {
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        return false;
      }
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
    pollfd p{fd_, events, 0};
    mu_.unlock();
    const int ready = poll(&p, 1, -1);
    mu_.lock();
    return ready >= 0 || errno == EINTR;
  }

  int fd_;
  SSL* ssl_;
  bool server_;
  std::mutex mu_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  std::minstd_rand rng_{std::random_device{}()};
};

std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return {reinterpret_cast<char*>(out), static_cast<size_t>(n)};
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 3;
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string QueryValue(const std::string& target, const std::string& key) {
  const auto at = target.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// ---- the serving side -----------------------------------------------------------------------

// Connections by role: "/manager" and every stream id, with the text frames of "/manager".
struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<Conn> manager;
  std::map<std::string, std::shared_ptr<Conn>> streams;
  std::vector<std::string> manager_frames;

  template <typename Pred>
  void WaitFor(Pred ready) {
    std::unique_lock lock(mu);
    changed.wait(lock, ready);
  }
  std::shared_ptr<Conn> Stream(const std::string& id) {
    std::shared_ptr<Conn> out;
    WaitFor([&] { return (out = streams.count(id) != 0 ? streams[id] : nullptr) != nullptr; });
    return out;
  }
  // The "/manager" frame that answers request `id`.
  std::string Answer(const std::string& id) {
    std::string out;
    WaitFor([&] {
      for (const auto& f : manager_frames) {
        if (f.find("\"" + id + "\"") != std::string::npos) return out = f, true;
      }
      return false;
    });
    return out;
  }
};
Registry registry;
std::atomic<int> request_count{0};

// Sends a request on "/manager" and waits for its answer, which must be "Completed".
void Request(const std::string& type, const std::string& data) {
  std::shared_ptr<Conn> manager;
  registry.WaitFor([&] { return (manager = registry.manager) != nullptr && !registry.manager_frames.empty(); });
  const std::string id = "bench-" + std::to_string(++request_count);
  const std::string message = R"({"requestId":")" + id + R"(","deviceId":"BENCH-SN","type":")" + type +
                              R"(","@class":"com.vantrel.device.messages.DeviceMessage","partial":false,"data":)" +
                              data + "}";
  if (!manager->SendFrame(0x1, message)) Die("/manager write failed");
  const std::string answer = registry.Answer(id);
  if (answer.find("Completed") == std::string::npos) Die(type + " failed: " + answer);
}

// A raw sender's connection: counts its messages until the close frame.
void CountRaw(Conn& conn, const std::string& id) {
  uint64_t bytes = 0, messages = 0;
  Clock::time_point first{}, last{};
  while (auto frame = conn.ReadFrame()) {
    if (messages++ == 0) first = Clock::now();
    bytes += frame->payload.size();
    last = Clock::now();
  }
  Result(id + "-bytes", bytes);
  Result(id + "-messages", messages);
  Say("RESULT " + id + "-seconds " + std::to_string(Seconds(last - first)));
}

void Serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = nullptr;
  if (ctx != nullptr) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  auto conn = std::make_shared<Conn>(fd, ssl, true);
  conn->NonBlocking();
  const auto head = conn->ReadHead();
  if (!head) return;
  const std::string target = head->substr(4, head->find(' ', 4) - 4);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             AcceptKey(HeaderValue(*head, "sec-websocket-key")) + "\r\n\r\n";
  if (!conn->Write(answer.data(), answer.size())) return;
  const std::string stream = QueryValue(target, "streamId");
  if (target.rfind("/manager", 0) == 0) {
    {
      std::lock_guard lock(registry.mu);
      registry.manager = conn;
    }
    while (auto frame = conn->ReadFrame()) {
      std::lock_guard lock(registry.mu);
      registry.manager_frames.emplace_back(frame->payload);
      registry.changed.notify_all();
    }
    Die("the agent closed /manager");
  } else if (stream.rfind("raw", 0) == 0) {
    CountRaw(*conn, stream);
  } else {
    std::lock_guard lock(registry.mu);
    registry.streams[stream] = conn;
    registry.changed.notify_all();
  }
}

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) Die("listen");
  return fd;
}

void AcceptLoop(SSL_CTX* ctx, int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, ctx, fd).detach();
  }
}

// Reads "/streams" output until `marker` has arrived; gives the bytes and messages taken.
struct Output {
  uint64_t bytes = 0, messages = 0, largest = 0;
};
Output ReadUntil(Conn& conn, const std::string& marker) {
  Output out;
  std::string tail;
  for (;;) {
    auto frame = conn.ReadFrame();
    if (!frame) Die("the /streams connection ended before \"" + marker + "\"");
    out.bytes += frame->payload.size();
    out.messages++;
    out.largest = std::max<uint64_t>(out.largest, frame->payload.size());
    tail += frame->payload;
    if (tail.find(marker) != std::string::npos) return out;
    if (tail.size() > 4 * marker.size()) tail.erase(0, tail.size() - marker.size());
  }
}

// Shell commands whose echo differs from their output: "@@X%sY@@" prints the marker "@@XwhatY@@".
void Mark(Conn& conn, const std::string& word) {
  const std::string line = "printf '@@" + word.substr(0, 1) + "%s" + word.substr(word.size() - 1) + "@@\\n' " +
                           word.substr(1, word.size() - 2) + "\n";
  if (!conn.SendFrame(0x2, line)) Die("/streams write failed");
  ReadUntil(conn, "@@" + word + "@@");
}

std::shared_ptr<Conn> OpenShell(const std::string& id) {
  Request("OpenRshSession", R"({"streamId":")" + id + "\"}");
  auto conn = registry.Stream(id);
  Request("StartRshTransfer", R"({"streamId":")" + id + "\"}");
  Mark(*conn, "READY");
  return conn;
}

void WaitLine() {
  std::string line;
  std::getline(std::cin, line);
}

void ShellScenario(const std::string& file, int keys, int idle) {
  auto conn = OpenShell("s1");
  // Keystroke echo: one key a message, the next once its echo is back.
  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    const auto start = Clock::now();
    if (!conn->SendFrame(0x2, "x")) Die("/streams write failed");
    std::string got;
    while (got.find('x') == std::string::npos) {
      auto frame = conn->ReadFrame();
      if (!frame) Die("/streams ended during the echo test");
      got += frame->payload;
    }
    ms.push_back(Seconds(Clock::now() - start) * 1000);
  }
  if (!conn->SendFrame(0x2, "\x15")) Die("/streams write failed");  // kill the typed line
  Mark(*conn, "SYNC");
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  Say("RESULT echo-p50-ms " + std::to_string(pct(0.50)));
  Say("RESULT echo-p99-ms " + std::to_string(pct(0.99)));
  Say("RESULT echo-max-ms " + std::to_string(ms.back()));
  // Throughput: the file through cat, the marker after it.
  Say("EVENT start cat");
  const auto start = Clock::now();
  if (!conn->SendFrame(0x2, "cat " + file + "; printf '@@D%sE@@\\n' ON\n")) Die("/streams write failed");
  const Output out = ReadUntil(*conn, "@@DONE@@");
  Say("RESULT cat-seconds " + std::to_string(Seconds(Clock::now() - start)));
  Result("cat-bytes", out.bytes);
  Result("cat-messages", out.messages);
  Result("cat-largest-message", out.largest);
  // Idle sessions: the script measures the agent before and after.
  Say("EVENT idle-baseline");
  WaitLine();
  std::vector<std::shared_ptr<Conn>> sessions;
  for (int i = 0; i < idle; ++i) sessions.push_back(OpenShell("idle" + std::to_string(i)));
  Say("EVENT idle-sessions");
  WaitLine();
  for (int i = 0; i < idle; ++i) Request("CloseRshSession", R"({"streamId":"idle)" + std::to_string(i) + "\"}");
  Request("CloseRshSession", R"({"streamId":"s1"})");
  Say("EVENT done");
}

// Avro binary data read in order: zig-zag varints and length-prefixed bytes.
struct AvroReader {
  std::string_view data;
  size_t at = 0;
  int64_t Long() {
    uint64_t v = 0;
    for (int shift = 0; at < data.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(data[at++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  std::string_view Bytes() {
    const auto n = std::min(static_cast<size_t>(Long()), data.size() - std::min(at, data.size()));
    const auto out = data.substr(std::min(at, data.size()), n);
    at += n;
    return out;
  }
};

// What the receiver needs of an envelope: its state, and its GetFileResponse's part length and
// error.
struct Answer {
  int64_t state = -1;
  size_t part = 0;
  std::string error;
};
Answer ReadAnswer(std::string_view message) {
  AvroReader m{message};
  Answer a;
  m.Bytes();  // sequenceId
  a.state = m.Long();
  for (int i = 0; i < 6; ++i) {  // source, destination, timeoutInMilli, errorCode, errorDescription, type
    if (m.Long() == 1) (i == 2 ? (void)m.Long() : (void)m.Bytes());
  }
  if (m.Long() != 1) return a;
  AvroReader body{m.Bytes()};
  body.Bytes();  // streamId
  if (body.Long() == 1) a.part = body.Bytes().size();
  if (body.Long() == 1) body.Long();  // progress
  if (body.Long() == 1) a.error = body.Bytes();
  return a;
}

void Fetch(Conn& conn, const std::string& name, const std::string& request, const std::string& part_out) {
  Say("EVENT start " + name);
  const auto start = Clock::now();
  if (!conn.SendFrame(0x2, request)) Die("/files write failed");
  uint64_t wire = 0, data = 0, parts = 0;
  for (;;) {
    auto frame = conn.ReadFrame();
    if (!frame) Die("/files ended during the " + name + " fetch");
    const Answer a = ReadAnswer(frame->payload);
    if (!a.error.empty()) Die(name + " fetch: " + a.error);
    wire += frame->payload.size();
    if (a.state != 1) break;
    if (parts++ == 0 && !part_out.empty()) std::ofstream(part_out, std::ios::binary) << frame->payload;
    data += a.part;
  }
  Say("RESULT " + name + "-seconds " + std::to_string(Seconds(Clock::now() - start)));
  Result(name + "-bytes", data);
  Result(name + "-wire-bytes", wire);
  Result(name + "-parts", parts);
}

void WaitLine();

void FilesScenario(const std::string& plain, const std::string& gzip, const std::string& part_out, int rounds) {
  Request("OpenFileStreamSession", R"({"streamId":"f1"})");
  auto conn = registry.Stream("f1");
  const std::string request = ReadFile(plain);
  for (int round = 1; round <= rounds; ++round) {
    Fetch(*conn, "plain-" + std::to_string(round), request, round == 1 ? part_out : "");
    Say("EVENT round " + std::to_string(round));
    WaitLine();
  }
  Fetch(*conn, "gzip", ReadFile(gzip), "");
  Request("CloseFileStreamSession", R"({"streamId":"f1"})");
  Say("EVENT done");
}

int ServeMain(int argc, char** argv) {
  if (argc < 7) Die("usage: stream_sink serve TLS_PORT PLAIN_PORT CERT KEY SCENARIO [ARGS...]");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[4]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[5], SSL_FILETYPE_PEM) != 1) {
    Die("certificate or key");
  }
  const int tls = Listen(std::atoi(argv[2]));
  const int plain = Listen(std::atoi(argv[3]));
  std::thread(AcceptLoop, ctx, tls).detach();
  std::thread(AcceptLoop, nullptr, plain).detach();
  Say("EVENT listening");
  const std::string scenario = argv[6];
  if (scenario == "files" && argc >= 11) {
    FilesScenario(argv[7], argv[8], argv[9], std::max(1, std::atoi(argv[10])));
  } else if (scenario == "shell" && argc >= 10) {
    ShellScenario(argv[7], std::atoi(argv[8]), std::atoi(argv[9]));
  } else {
    Die("unknown scenario " + scenario);
  }
  // Raw senders come next; the script ends this process.
  for (;;) pause();
}

// ---- the raw sender -------------------------------------------------------------------------

int SendMain(int argc, char** argv) {
  if (argc < 9) Die("usage: stream_sink send HOST PORT tls|plain CA PATH_AND_QUERY MESSAGE_FILE|SIZE COUNT");
  const std::string host = argv[2], port = argv[3], mode = argv[4], ca = argv[5], target = argv[6];
  const std::string what = argv[7];
  const long count = std::atol(argv[8]);
  const std::string message =
      std::all_of(what.begin(), what.end(), ::isdigit) ? std::string(std::stoul(what), 'm') : ReadFile(what);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  SSL* ssl = nullptr;
  if (mode == "tls") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) Die("CA file");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) Die("TLS handshake");
  }
  Conn conn(fd, ssl, false);
  conn.NonBlocking();
  const std::string upgrade = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!conn.Write(upgrade.data(), upgrade.size())) Die("upgrade");
  const auto head = conn.ReadHead();
  if (!head || head->compare(0, 12, "HTTP/1.1 101") != 0) Die("upgrade refused");
  // One write per message, as a sender of separate messages does.
  std::string frame = conn.Header(0x2, message.size());
  const size_t at = frame.size();
  frame += message;
  for (long i = 0; i < count; ++i) {
    std::memcpy(&frame[at], message.data(), message.size());
    conn.Mask(frame, at);
    if (!conn.Write(frame.data(), frame.size())) Die("write");
  }
  std::string close_frame = conn.Header(0x8, 0);
  conn.Mask(close_frame, close_frame.size());
  conn.Write(close_frame.data(), close_frame.size());
  // The receiver closes once it has read everything; closing first could reset the connection.
  while (conn.ReadFrame()) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "serve") return ServeMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "send") return SendMain(argc, argv);
  Die("usage: stream_sink serve ... | stream_sink send ...");
}
