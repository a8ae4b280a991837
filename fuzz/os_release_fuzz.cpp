// The operating system's release file, and one quoted literal.
#include "fuzz.hpp"
#include "sys/os_release.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  sys::OsReleaseFile release;
  (void)sys::Load(release, text);
  (void)sys::UnquoteLiteral(text.substr(0, text.find('\n')));
  return 0;
}
