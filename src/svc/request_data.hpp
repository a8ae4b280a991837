// Small helpers for reading request data and showing it in log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cfg/config_file.hpp"
#include "msg/message.hpp"

namespace agent::svc {

// A request's data as log lines show it: compact JSON, private configuration entries masked.
inline std::string DataForLog(const msg::Message& req) {
  return req.Data ? cfg::ForLog(*req.Data) : std::string("null");
}

// The string member `key` of the request's data; none when absent or not a string.
inline std::optional<std::string> StringMember(const msg::Message& req, std::string_view key) {
  if (!req.Data || !req.Data->is_object()) return std::nullopt;
  auto it = req.Data->find(key);
  if (it == req.Data->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A list of words in its default text form: "[ping -c 1 host]".
inline std::string ListText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace agent::svc
