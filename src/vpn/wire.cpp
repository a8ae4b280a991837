/*
 * Turns request maps into big-endian element lists and received lists back into response maps, and
 * reads the HTTP replies that carry such a list as their body. An encoded list starts with its
 * element count; an element is a name, a type code, a value count and the values. Serialize builds
 * that text, and RequestHead or Frame supplies what goes before it on the connection. In the other
 * direction ReceiveMessage takes a reply's body to DeserializeData, which moves one Reader through
 * the bytes and has ReadElement fill the map. The functions keep no state between calls.
 */
#include "vpn/wire.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"

namespace agent::vpn {
namespace {

// Most significant byte first, whatever the host's byte order: 258 is written as 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads fields from a byte string; a field that does not fit fails and leaves nothing read.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }

  Result<uint32_t> U32() {
    if (left() < 4) return Short();
    uint32_t v = 0;
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would be
    // sign-extended and overwrite the higher bytes already gathered.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> U64() {
    // Checking all eight bytes first means neither U32 below can fail, so both are dereferenced
    // unchecked, and a short field does not lose its first half.
    if (left() < 8) return Short();
    auto hi = U32();
    auto lo = U32();
    return (static_cast<uint64_t>(*hi) << 32) | *lo;
  }
  // Checked against what remains before anything is allocated.
  Result<std::string> Bytes(uint32_t n) {
    if (n > left()) return Short();
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }

 private:
  // "EOF" means the input ended exactly where a field should start, "unexpected EOF" that some
  // bytes were left but too few.
  std::unexpected<Error> Short() const { return Fail(left() == 0 ? "EOF" : "unexpected EOF"); }
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads one element into `out`; fails with the reason when a field does not fit.
Result<void> ReadElement(Reader& r, Response& out) {
  auto name_len = r.U32();
  if (!name_len) return Fail(name_len.error());
  if (*name_len == 0) return Fail("invalid name length 0");
  // The length counts one byte more than the name that follows: 4 announces the three bytes of
  // "abc". Zero is refused above because subtracting one would wrap to 4294967295.
  auto name = r.Bytes(*name_len - 1);
  if (!name) return Fail(name.error());
  auto type = r.U32();
  if (!type) return Fail(type.error());
  auto count = r.U32();
  if (!count) return Fail(count.error());
  // The entry exists before its values are read, so an element cut short stays in the map with the
  // values that did fit.
  auto& values = out[*name];  // a later element of the same name replaces an earlier one
  values.clear();
  if (*type > 4) return {};  // unknown type: no value bytes, an empty list
  for (uint32_t i = 0; i < *count; ++i) {
    switch (*type) {
      case 0: {
        auto v = r.U32();
        if (!v) return Fail(v.error());
        values.emplace_back(*v);
        break;
      }
      case 4: {
        auto v = r.U64();
        if (!v) return Fail(v.error());
        values.emplace_back(*v);
        break;
      }
      // Codes 1, 2 and 3 share one layout, a length and then that many bytes.
      default: {
        auto len = r.U32();
        if (!len) return Fail(len.error());
        auto bytes = r.Bytes(*len);
        if (!bytes) return Fail(bytes.error());
        // A received Unicode string counts one terminating byte, which is dropped.
        if (*type == 3 && !bytes->empty()) bytes->pop_back();
        values.emplace_back(std::move(*bytes));
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> Serialize(const Request& request) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(request.size()));
  for (const auto& [name, list] : request) {
    PutU32(out, static_cast<uint32_t>(name.size() + 1));
    out.append(name);
    // The variant's index is the type code on the wire, so the order of the alternatives in
    // ValueList must not change.
    PutU32(out, static_cast<uint32_t>(list.index()));
    // The visitor cannot return from Serialize itself, so it leaves a flag. An empty 64-bit list
    // never sets it and is written with a count of 0.
    bool refused = false;
    std::visit(
        [&](const auto& values) {
          using T = typename std::decay_t<decltype(values)>::value_type;
          PutU32(out, static_cast<uint32_t>(values.size()));
          for (const auto& v : values) {
            if constexpr (std::is_same_v<T, uint32_t>) {
              PutU32(out, v);
            } else if constexpr (std::is_same_v<T, Raw>) {
              PutBytes(out, v.bytes);
            } else if constexpr (std::is_same_v<T, std::string>) {
              PutBytes(out, v);
            } else if constexpr (std::is_same_v<T, UString>) {
              PutBytes(out, v.text);
            } else {
              refused = true;
            }
          }
        },
        list);
    if (refused) return Fail("not implemented yet");
  }
  return out;
}

Result<Response> DeserializeData(std::string_view data) {
  if (data.size() > kMaxElementList) {
    return Fail(fmt::format("element list of {} bytes is longer than {}", data.size(), kMaxElementList));
  }
  Reader r(data);
  auto count = r.U32();
  if (!count) {
    LOG_ERRORF("Failed to deserialize err: {}", count.error());
    LOG_ERROR("Failed to get data Count");
    return Fail(count.error());
  }
  Response out;
  // The count comes from the input and reserves nothing; a count too large just ends at the first
  // field that does not fit.
  for (uint32_t i = 0; i < *count; ++i) {
    if (auto read = ReadElement(r, out); !read) {
      // Every later field would run past the end as well.
      LOG_ERRORF("Failed to deserialize err: {}", read.error());
      break;
    }
  }
  return out;
}

std::string RequestHead(std::string_view path, size_t body_len) {
  return fmt::format(
      "POST {} HTTP/1.1\nConnection: Keep-Alive\nContent-Type: application/octet-stream\n"
      "Keep-Alive: timeout=5; max=19\nContent-Length: {}\n\n",
      path, body_len);
}

std::string Frame(std::string_view list) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(list.size()));
  out.append(list);
  return out;
}

Result<void> ReceiveMessage(const ChunkSource& next, HttpResponse& response) {
  auto read = net::ReadResponse(next, {.header = kMaxHead, .body = kMaxBody});
  if (!read) return Fail(read.error());
  if (!*read) return {};  // the connection ended first: no body
  const net::HttpResponse& r = **read;
  if (r.result_int() != 200) {
    // The version is held as one number: 11 gives "HTTP/1.1", so a missing page reads "HTTP/1.1
    // 404 Not Found".
    response.fields["status"] = fmt::format("HTTP/{}.{} {} {}", r.version() / 10, r.version() % 10, r.result_int(),
                                            std::string_view(r.reason().data(), r.reason().size()));
    return Fail("response failed status is not 200");
  }
  using boost::beast::http::field;
  // Recorded before the body is decoded, so these fields remain in the record even if decoding
  // fails.
  for (const auto& [f, key] : {std::pair{field::content_length, "Content-Length"}, {field::content_type, "Content-Type"}}) {
    if (auto it = r.find(f); it != r.end()) response.fields[key] = std::string(it->value());
  }
  auto decoded = DeserializeData(r.body());
  if (!decoded) {
    LOG_ERRORF("Failed to deserialize: {}", decoded.error());
    return Fail(decoded.error());
  }
  response.body = std::move(*decoded);
  return {};
}

std::string ToText(const std::vector<Value>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : values) std::visit([&](const auto& x) { list.push_back(x); }, v);
  return msg::DumpCompact(list);
}

std::string ToText(const Response& response) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [name, values] : response) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : values) std::visit([&](const auto& x) { list.push_back(x); }, v);
    obj[name] = std::move(list);
  }
  return msg::DumpCompact(obj);
}

}  // namespace agent::vpn
