// Small helpers of the request handlers: reading request data, sending the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/message.hpp"
#include "util/chan.hpp"

namespace agent::svc {

// Puts a message on the management send channel; once the agent stops (the channel is closed)
// the message is dropped with a warning.
inline void SendMessage(const util::Chan<msg::Record>& send, msg::Message message) {
  const msg::MessageType type = message.Type;
  if (!send.send(msg::Record(std::move(message)))) LOG_WARNINGF("{} not sent: the agent is stopping", type);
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
