// A chunk source for the readers of byte streams: hands out the chunks in order, then reports the
// connection closed.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace agent::test {

inline net::ChunkSource Chunks(std::deque<std::string> chunks) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(chunks));
  return [q]() -> Result<std::optional<std::string>> {
    if (q->empty()) return std::optional<std::string>();
    std::string c = std::move(q->front());
    q->pop_front();
    return std::optional<std::string>(std::move(c));
  };
}

}  // namespace agent::test
