// Bytes from the GPS port, split into lines as the reader splits them, each sentence handed to the
// position updater as the reader hands it, with the check timer firing after every line.
#include <fmt/format.h>

#include "fuzz.hpp"
#include "gps/service.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gps::Updater updater([](const gps::State& state) {
    (void)gps::TimePointOf(state.date, state.time);
    (void)fmt::format("{:.6f} {:.6f}", state.fix.Latitude, state.fix.Longitude);
  });
  gps::LineSplitter lines;
  fuzz::Chunks chunks(data, size);
  while (auto chunk = chunks.Next()) {
    lines.Feed(*chunk, [&](std::string_view line) {
      auto sentence = gps::handleSentence(line);
      if (sentence && *sentence) updater.OnSentence(**sentence);
      updater.OnTick();
    });
  }
  return 0;
}
