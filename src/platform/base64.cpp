/*
 * Converts between bytes and padded Base64 text through OpenSSL's block calls, sizing the output
 * beforehand and trimming it afterwards.
 */
#include "platform/base64.hpp"

#include <openssl/evp.h>

namespace agent::platform {

std::string Base64Encode(std::string_view data) {
  // Every started group of three bytes takes four characters: 4 bytes give 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // OpenSSL also writes a NUL after the text; it lands on the string's own terminator and is not
  // counted in `n`.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data");
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts the padding as zero bytes; padding may only end the text.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return Fail("illegal base64 data");
  // "TQ==" gives n = 3 and pad = 2, leaving the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace agent::platform
