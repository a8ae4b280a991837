// Requests to the local status API given as bytes, arriving in chunks of any size: read with the
// sessions' parser (header first, then the body if allowed), one request after another on the same connection as long as it stays open,
// and each answered and written out as a session does ("/logs" streams aside).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include "api/exchange.hpp"
#include "fuzz.hpp"
#include "info/info_file.hpp"

using namespace agent;
namespace http = boost::beast::http;

namespace {

// "/status" reads a real agent info file in a device tree of its own.
struct DeviceTree {
  DeviceTree() {
    char dir[] = "/tmp/api_request_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(dir) / "vtrl/bin");
    root = dir;
    info.emplace((root / "vtrl/bin/agentInfo.json").string());
    info->ApiInit();
  }
  ~DeviceTree() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  std::optional<info::InfoFile> info;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeviceTree tree;
  fuzz::Chunks chunks(data, size);
  std::string buffer;
  for (int requests = 0; requests < 8; ++requests) {
    api::RequestParser parser;
    api::LimitParser(parser);
    // As the session's read does: whatever is buffered goes to the parser; more is read only
    // when the parser needs more; the end of the stream ends a request begun.
    while (!parser.is_done()) {
      if (parser.is_header_done() && !api::BodyAllowed(parser)) return 0;  // the session closes
      boost::system::error_code ec = http::error::need_more;
      if (!buffer.empty()) {
        buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
      }
      if (ec == http::error::need_more) {
        if (auto chunk = chunks.Next()) {
          buffer.append(*chunk);
          continue;
        }
        if (!parser.got_some()) return 0;  // the client closed between requests
        ec = {};
        parser.put_eof(ec);
      }
      if (ec) return 0;  // the session closes the connection
    }
    const api::HttpRequest& req = parser.get();
    if (api::IsLogStream(req)) return 0;
    api::HttpResponse response = api::Answer(req, *tree.info);
    std::ostringstream out;
    out << response;
    if (!response.keep_alive()) return 0;
  }
  return 0;
}
