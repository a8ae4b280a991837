/*
 * Unpacks the gzip-compressed schema texts built into the agent and hands them to Initialize.
 * InitializeSchemas takes its names from StreamSchemaNames and passes each to Asset, which finds
 * the table entry and has Gunzip inflate it. The first asset that fails ends the run before
 * Initialize is called.
 */
#include "avro/schemas.hpp"

#include <zlib.h>

#include <algorithm>

#include "avro/codec.hpp"
#include "avro/schema_assets.hpp"
#include "log/log.hpp"

namespace agent::avro {

namespace detail {

Result<std::string> Gunzip(std::string_view name, std::string_view packed) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(fmt::format("Read \"{}\": {}", name, "zlib init failed"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  char buffer[4096];
  // Each round starts with an empty buffer, so 10000 bytes of text come out as 4096, 4096 and
  // 1808. Input that stops early, or is empty, ends the loop with Z_BUF_ERROR, because inflate can
  // make no more progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR;  // cut short
  }
  // zlib sets msg for corrupt data but not for input that stops early, so Z_DATA_ERROR without a
  // msg means a cut.
  const std::string reason = z.msg != nullptr ? z.msg : (rc == Z_DATA_ERROR ? "unexpected EOF" : zError(rc));
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(fmt::format("Read \"{}\": {}", name, reason));
  return out;
}

}  // namespace detail

Result<std::string> Asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  for (const EmbeddedAsset& asset : kSchemaAssets) {
    if (asset.name != key) continue;
    auto text = detail::Gunzip(key, asset.packed);
    if (!text) return Fail(fmt::format("Asset {} can't read by error: {}", key, text.error().text()));
    return text;
  }
  return Fail(fmt::format("Asset {} not found", key));
}

std::vector<std::string> StreamSchemaNames() {
  std::vector<std::string> names;
  for (const EmbeddedAsset& asset : kSchemaAssets) {
    if (asset.name != "Message.avsc") names.emplace_back(asset.name);
  }
  return names;
}

Result<void> InitializeSchemas() {
  const std::vector<std::string> names = StreamSchemaNames();
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    auto text = Asset(name);
    if (!text) return Fail(fmt::format("Unable to load Gateway schema: {}", text.error().text()));
    texts.push_back(std::move(*text));
  }
  // Logged once every text is unpacked but before Initialize sees them, so an error from
  // Initialize can still follow.
  LOG_INFOF("Loaded schema: [{}]", fmt::join(names, " "));
  if (auto loaded = Initialize(texts); !loaded) {
    LOG_ERRORF("Error initializing schemas: {}", loaded.error());
    return loaded;
  }
  return {};
}

}  // namespace agent::avro
