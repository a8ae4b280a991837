// Shared by the configuration service tests: a simulation root holding a copy of the repository's
// simulated device tree, and helpers for the stand-ins' call records.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace agent::svc::test {

namespace fs = std::filesystem;

// A private copy of sim/ that is the simulation root while it lives.
class SimTree : public agent::test::SimRoot {
 public:
  explicit SimTree(std::string_view prefix) : SimRoot(prefix) {
    fs::copy(fs::path(AGENT_SOURCE_DIR) / "sim", path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The lines a stand-in recorded (its arguments, one call a line).
  std::vector<std::string> Calls(const std::string& device_path) const {
    std::vector<std::string> lines;
    std::string text = agent::test::ReadText(path() / (device_path.substr(1) + ".calls"));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Makes a stand-in fail ("fail") or hang ("hang") from now on.
  void Mark(const std::string& device_path, const std::string& how) const {
    agent::test::WriteText(path() / (device_path.substr(1) + "." + how), "");
  }
};

}  // namespace agent::svc::test
