#include "vpn/wire.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"

namespace agent::vpn {
namespace {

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
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> U64() {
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
  std::unexpected<Error> Short() const { return Fail(left() == 0 ? "EOF" : "unexpected EOF"); }
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads one element into `out`; fails with the reason when a field does not fit.
Result<void> ReadElement(Reader& r, Response& out) {
  auto name_len = r.U32();
  if (!name_len) return Fail(name_len.error());
  if (*name_len == 0) return Fail("invalid name length 0");
  auto name = r.Bytes(*name_len - 1);
  if (!name) return Fail(name.error());
  auto type = r.U32();
  if (!type) return Fail(type.error());
  auto count = r.U32();
  if (!count) return Fail(count.error());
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

Result<int> ParseDecimal(const std::string& text) {
  int v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (text.empty() || ec != std::errc() || p != last) {
    return Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  return v;
}

// The second piece of a header line split at every ": ".
Result<std::string> HeaderValue(const std::string& line) {
  auto pos = line.find(": ");
  if (pos == std::string::npos) return Fail(fmt::format("malformed header line: {}", line));
  auto rest = line.substr(pos + 2);
  auto end = rest.find(": ");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

}  // namespace

Result<std::string> Serialize(const Request& request) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(request.size()));
  for (const auto& [name, list] : request) {
    PutU32(out, static_cast<uint32_t>(name.size() + 1));
    out.append(name);
    PutU32(out, static_cast<uint32_t>(list.index()));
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

void LineParser::Write(std::string_view bytes) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> LineParser::ReadLine() {
  while (pos_ < buf_.size()) {
    char c = buf_[pos_++];
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        std::string line = std::move(line_);
        line_.clear();
        return line;
      }
      line_.push_back('\r');
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      line_.push_back(c);
    }
  }
  return std::nullopt;
}

std::string LineParser::TakeRest() {
  std::string rest = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return rest;
}

Result<void> ReceiveMessage(const ChunkSource& next, HttpResponse& response) {
  LineParser parser;
  bool need_input = true, in_status = true, in_headers = false, in_body = false;
  size_t content_length = 0;
  for (;;) {
    if (in_body) {
      std::string body = parser.TakeRest();
      if (body.size() > content_length) body.resize(content_length);
      while (body.size() < content_length) {
        auto chunk = next();
        if (!chunk) return Fail(chunk.error());
        if (!*chunk) break;
        body.append(**chunk, 0, content_length - body.size());
      }
      auto decoded = DeserializeData(body);
      if (!decoded) {
        LOG_ERRORF("Failed to deserialize: {}", decoded.error());
        return Fail(decoded.error());
      }
      response.body = std::move(*decoded);
      return {};
    }
    if (need_input) {
      auto chunk = next();
      if (!chunk) return Fail(chunk.error());
      if (!*chunk) return {};
      parser.Write(**chunk);
    }
    if (in_status) {
      auto line = parser.ReadLine();
      if (!line) {
        if (parser.Pending() > kMaxHeaderLine) return Fail(fmt::format("header line longer than {} bytes", kMaxHeaderLine));
        need_input = true;
        continue;
      }
      if (line->find("200") == std::string::npos) {
        response.fields["status"] = *line;
        return Fail("response failed status is not 200");
      }
      in_headers = true;
    }
    if (in_headers) {
      auto line = parser.ReadLine();
      if (!line) {
        if (parser.Pending() > kMaxHeaderLine) return Fail(fmt::format("header line longer than {} bytes", kMaxHeaderLine));
        need_input = true;
        in_status = false;
        continue;
      }
      if (line->find("Content-Length") != std::string::npos) {
        auto value = HeaderValue(*line);
        if (!value) return Fail(value.error());
        auto n = ParseDecimal(*value);
        if (!n) return Fail(n.error());
        if (*n < 0 || static_cast<size_t>(*n) > kMaxBody) {
          return Fail(fmt::format("content length out of range: {}", *n));
        }
        content_length = static_cast<size_t>(*n);
        response.fields["Content-Length"] = *value;
      }
      if (line->find("Content-Type") != std::string::npos) {
        auto value = HeaderValue(*line);
        if (!value) return Fail(value.error());
        response.fields["Content-Type"] = *value;
      }
      if (line->empty()) {
        in_body = true;
        in_headers = false;
      }
    }
    need_input = false;
    in_status = false;
  }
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
