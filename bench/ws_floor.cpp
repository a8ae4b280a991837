// The C++ floor of the idle footprint: the least a C++ program on OpenSSL needs to hold one
// upgraded secure WebSocket open. It dials, checks the service's certificate and host name,
// upgrades "/manager", answers pings with pongs and otherwise sleeps in a read. What the agent
// costs beyond this is the agent's own; what this costs is the C++ runtime and OpenSSL.
//
//   ws_floor HOST PORT CA_FILE [SERVER_NAME]
//
// Prints "upgraded" on its standard output once the service has answered 101.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "ws_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool ReadExact(SSL* ssl, uint8_t* out, size_t n) {
  while (n > 0) {
    const int got = SSL_read(ssl, out, static_cast<int>(n));
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A masked client frame (the mask is zero: it is never a secret here).
bool WriteFrame(SSL* ssl, uint8_t opcode, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame{static_cast<uint8_t>(0x80 | opcode)};
  if (payload.size() < 126) {
    frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
  }
  frame.insert(frame.end(), 4, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_floor HOST PORT CA_FILE [SERVER_NAME]\n");
    return 2;
  }
  const std::string host = argv[1], port = argv[2], ca = argv[3];
  const std::string name = argc > 4 ? argv[4] : host;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) return Fail("CA file");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = Dial(host, port);
  if (fd < 0) return Fail("connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  if (SSL_connect(ssl) != 1) return Fail("TLS handshake");

  const std::string upgrade = "GET /manager HTTP/1.1\r\nHost: " + name + ":" + port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (SSL_write(ssl, upgrade.data(), static_cast<int>(upgrade.size())) <= 0) return Fail("upgrade");
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    if (SSL_read(ssl, &c, 1) != 1) return Fail("upgrade answer");
    head += c;
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) return Fail("upgrade refused");
  std::puts("upgraded");
  std::fflush(stdout);

  // Frames from the service, one at a time: pings are answered, everything else is dropped.
  for (;;) {
    std::array<uint8_t, 2> h{};
    if (!ReadExact(ssl, h.data(), h.size())) break;
    uint64_t length = h[1] & 0x7f;
    if (length >= 126) {
      std::array<uint8_t, 8> ext{};
      const size_t n = length == 126 ? 2 : 8;
      if (!ReadExact(ssl, ext.data(), n)) break;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
    }
    if (length > (1u << 20)) break;
    std::vector<uint8_t> payload(length);
    if (!ReadExact(ssl, payload.data(), payload.size())) break;
    const uint8_t opcode = h[0] & 0x0f;
    if (opcode == 0x9 && !WriteFrame(ssl, 0xA, payload)) break;
    if (opcode == 0x8) break;
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return 0;
}
