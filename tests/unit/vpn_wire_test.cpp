// The VPN bridge administration wire format and SHA-0.
#include <gtest/gtest.h>

#include <deque>

#include "chunks.hpp"
#include "test_support.hpp"
#include "vpn/sha0.hpp"
#include "vpn/wire.hpp"

namespace agent::vpn {
namespace {

std::string Hex(const Sha0Digest& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One element on the wire with string-like values.
std::string StrElement(std::string_view name, uint32_t type, std::initializer_list<std::string_view> values) {
  std::string out = U32(static_cast<uint32_t>(name.size() + 1)) + std::string(name) + U32(type) +
                    U32(static_cast<uint32_t>(values.size()));
  for (auto v : values) out += U32(static_cast<uint32_t>(v.size())) + std::string(v);
  return out;
}

TEST(Sha0, Fips180Vectors) {
  EXPECT_EQ(Hex(Sha0("")), "f96cea198ad1dd5617ac084a3d92c6107708c0ef");
  EXPECT_EQ(Hex(Sha0("abc")), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(Hex(Sha0("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
  EXPECT_EQ(Hex(Sha0(std::string(1000000, 'a'))), "3232affa48628a26653b5aaa44541fd90d690603");
  // Lengths around the padding boundary (55, 56, 64 bytes) go through one or two final blocks;
  // they must differ from each other and be stable.
  EXPECT_NE(Hex(Sha0(std::string(55, 'x'))), Hex(Sha0(std::string(56, 'x'))));
  EXPECT_NE(Hex(Sha0(std::string(64, 'x'))), Hex(Sha0(std::string(63, 'x'))));
}

TEST(Wire, FlushRequestIs38BytesAndItsFrame) {
  auto list = Serialize({{"function_name", std::vector<std::string>{"Flush"}}});
  ASSERT_TRUE(list);
  const std::string expected = U32(1) + U32(14) + "function_name" + U32(2) + U32(1) + U32(5) + "Flush";
  EXPECT_EQ(list->size(), 38u);
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(Frame(*list), U32(38) + expected);
}

TEST(Wire, EveryKindRoundTrips) {
  Request req{
      {"a", std::vector<uint32_t>{1, 0xFFFFFFFF}},
      {"b", std::vector<Raw>{{std::string("\0\1\2", 3)}}},
      {"c", std::vector<std::string>{"x", ""}},
      {"d", std::vector<UString>{{"hällo"}}},
      {"e", std::vector<uint64_t>{}},
  };
  auto bytes = Serialize(req);
  ASSERT_TRUE(bytes);
  // A code 3 value is written without a terminating byte: "hällo" is 6 bytes of UTF-8.
  EXPECT_NE(bytes->find(U32(3) + U32(1) + U32(6) + "hällo"), std::string::npos);
  auto back = DeserializeData(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("a"), (std::vector<Value>{1u, 0xFFFFFFFFu}));
  EXPECT_EQ(back->at("b"), (std::vector<Value>{std::string("\0\1\2", 3)}));
  EXPECT_EQ(back->at("c"), (std::vector<Value>{std::string("x"), std::string()}));
  // Read back as a received code 3 value, the last byte counts as the terminator.
  EXPECT_EQ(back->at("d"), (std::vector<Value>{std::string("häll")}));
  EXPECT_TRUE(back->at("e").empty());
}

TEST(Wire, NonEmpty64BitListIsRefused) {
  auto bytes = Serialize({{"x", std::vector<uint64_t>{1}}});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "not implemented yet");
}

TEST(Wire, ReceivedCode3DropsItsTerminator) {
  const std::string data = U32(2) + StrElement("name", 3, {std::string_view("hello\0", 6)}) + StrElement("empty", 3, {""});
  auto r = DeserializeData(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("name"), (std::vector<Value>{std::string("hello")}));
  EXPECT_EQ(r->at("empty"), (std::vector<Value>{std::string()}));
}

TEST(Wire, IntegersUnknownTypesAndRepeatedNames) {
  const std::string data = U32(3) + U32(2) + "n" + U32(4) + U32(1) + U32(1) + U32(2) +  // n: 64-bit 0x100000002
                           U32(2) + "u" + U32(9) + U32(5) +                           // unknown type: no values
                           U32(2) + "n" + U32(0) + U32(1) + U32(7);                   // n again replaces
  test::LogCapture log;
  auto r = DeserializeData(data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("n"), (std::vector<Value>{7u}));
  EXPECT_TRUE(r->at("u").empty());
  EXPECT_EQ(log.Text().find("Failed to deserialize"), std::string::npos);
}

// Malformed input never reads past its end nor allocates what a length field claims: decoding
// stops at the first field that does not fit, logs the reason and keeps what was read.
TEST(Wire, MalformedLengthsStopSafely) {
  struct Case {
    const char* what;
    std::string data;
    size_t elements;  // elements decoded before the fault
    const char* reason;
  };
  const std::string good = StrElement("ok", 2, {"v"});
  const Case cases[] = {
      {"count larger than the elements", U32(0xFFFFFFFF) + good, 1, "EOF"},
      {"name length past the end", U32(1) + U32(0x7FFFFFFF) + "abc", 0, "unexpected EOF"},
      {"name length 0", U32(2) + good + U32(0) + U32(2) + U32(0), 1, "invalid name length 0"},
      {"negative value length", U32(1) + U32(2) + "s" + U32(2) + U32(1) + U32(0xFFFFFFFF) + "abc", 1,
       "unexpected EOF"},
      {"value length past the end", U32(1) + U32(2) + "s" + U32(1) + U32(1) + U32(100) + "abc", 1, "unexpected EOF"},
      {"huge value count", U32(1) + U32(2) + "i" + U32(0) + U32(0xFFFFFFFF) + U32(5), 1, "EOF"},
      {"truncated 64-bit value", U32(1) + U32(2) + "i" + U32(4) + U32(1) + "abc", 1, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    auto r = DeserializeData(c.data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.elements);
    EXPECT_NE(log.Text().find(std::string("Failed to deserialize err: ") + c.reason), std::string::npos) << log.Text();
  }
}

TEST(Wire, NoElementCountFails) {
  for (std::string data : {std::string(), std::string("\0\0\1", 3)}) {
    test::LogCapture log;
    auto r = DeserializeData(data);
    ASSERT_FALSE(r);
    EXPECT_NE(log.Text().find("Failed to get data Count"), std::string::npos);
  }
}

TEST(Wire, RequestHead) {
  EXPECT_EQ(RequestHead("/vpnsvc/connect.cgi", 10),
            "POST /vpnsvc/connect.cgi HTTP/1.1\nConnection: Keep-Alive\nContent-Type: application/octet-stream\n"
            "Keep-Alive: timeout=5; max=19\nContent-Length: 10\n\n");
}

std::deque<std::string> Split(const std::string& s, size_t size) {
  std::deque<std::string> out;
  for (size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

TEST(ReceiveMessage, ChunkingDoesNotMatter) {
  const std::string body = U32(1) + StrElement("random", 1, {"0123456789abcdefghij"});
  const std::string whole = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  for (size_t size : {whole.size(), size_t{1}, size_t{2}, size_t{7}, size_t{16}}) {
    SCOPED_TRACE(size);
    HttpResponse resp;
    ASSERT_TRUE(ReceiveMessage(test::Chunks(Split(whole, size)), resp));
    ASSERT_TRUE(resp.body);
    EXPECT_EQ(resp.body->at("random"), (std::vector<Value>{std::string("0123456789abcdefghij")}));
    EXPECT_EQ(resp.fields.at("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(resp.fields.at("Content-Type"), "application/octet-stream");
  }
  // A chunk beyond the body contributes only the missing bytes.
  HttpResponse resp;
  ASSERT_TRUE(ReceiveMessage(test::Chunks({whole.substr(0, whole.size() - 3), whole.substr(whole.size() - 3) + "JUNKJUNK"}),
                             resp));
  EXPECT_EQ(resp.body->at("random"), (std::vector<Value>{std::string("0123456789abcdefghij")}));
}

TEST(ReceiveMessage, StatusLines) {
  struct Case {
    const char* status;
    bool ok;
  };
  const std::string body = U32(0);
  for (const auto& c : {Case{"HTTP/1.1 200 OK", true}, Case{"HTTP/1.1 403 Forbidden", false}}) {
    SCOPED_TRACE(c.status);
    HttpResponse resp;
    auto r = ReceiveMessage(test::Chunks({fmt::format("{}\r\nContent-Length: 4\r\n\r\n{}", c.status, body)}), resp);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "response failed status is not 200");
      EXPECT_EQ(resp.fields.at("status"), c.status);
    }
  }
}

TEST(ReceiveMessage, AHeadThatNeverEndsBeforeTheClose) {
  HttpResponse resp;
  // The connection closes before the head is whole: end of stream, no body.
  ASSERT_TRUE(ReceiveMessage(test::Chunks({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"}), resp));
  EXPECT_FALSE(resp.body);
}

TEST(ReceiveMessage, BadHeaders) {
  struct Case {
    std::string head;
    const char* error;
  };
  // A head that never ends stops at the limit instead of growing with what the server sends.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead, 'x'), "response header longer than 8192 bytes"},
      {"HTTP/1.1 200 OK" + std::string(kMaxHead, '\n'), "malformed HTTP response: bad reason"},  // bare line feeds
      {"XYZ 12005\r\n\r\n", "malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\n\r\n", "EOF"},  // no length: an empty body up to the close, which does not decode
      {"HTTP/1.1 200 OK\r\nContent-Type\r\n\r\n", "malformed HTTP response: bad field"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "malformed HTTP response: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "malformed HTTP response: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", "response body longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    test::LogCapture log;
    HttpResponse resp;
    auto r = ReceiveMessage(test::Chunks({c.head}), resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent::vpn
