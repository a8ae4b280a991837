// Shared by the configuration service tests: a simulation root holding a copy of the repository's
// simulated device tree, helpers for the stand-ins' call records, and the service over that tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfg/config_file.hpp"
#include "info_support.hpp"
#include "platform/io_loop.hpp"
#include "svc/config_service.hpp"
#include "sys/system.hpp"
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

// The configuration service over the real store of a private simulated tree, sending on send_.
class ConfigServiceBed : public ::testing::Test {
 protected:
  explicit ConfigServiceBed(std::string_view prefix) : sim_(prefix) {}

  // Starts the loop and the store, and makes the service of a device of `tenant`.
  void Build(const std::string& tenant, ConfigOptions options) {
    ASSERT_TRUE(loop_.Start());
    auto store = cfg::NewConfigFile((sim_.path() / "vtrl/cfg/agent.cfg").string(), loop_,
                                    {.quiet_period = std::chrono::milliseconds(200)});
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    system_ = sys::NewSystem("SN-1", tenant, 0, 0, 30);
    service_ = NewConfig(*store_, *system_, send_, std::move(options));
  }

  void TearDown() override {
    if (store_) store_->StopWatch();  // no change event reaches the service once it is gone
    send_.close();
    service_.reset();
    store_.reset();
    loop_.Stop();
  }

  SimTree sim_;
  agent::test::LogCapture log_;
  platform::IoLoop loop_;
  std::unique_ptr<cfg::ConfigFile> store_;
  std::unique_ptr<sys::System> system_;
  util::Chan<msg::Record> send_{64};
  agent::test::MemoryInfo info_;
  std::unique_ptr<ConfigService> service_;
};

}  // namespace agent::svc::test
