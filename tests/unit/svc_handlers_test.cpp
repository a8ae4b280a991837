// The request handlers' own pieces: the remote-command shapes and lists, and the deactivation
// path over the real store.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg/config_file.hpp"
#include "platform/io_loop.hpp"
#include "svc/config_service.hpp"
#include "svc/handlers.hpp"
#include "info_support.hpp"
#include "svc_support.hpp"
#include "sys/system.hpp"

namespace agent::svc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(RemoteCommand, ShapesOfCmd) {
  using Words = std::vector<std::string>;
  // Only an array made up of strings is accepted, and its words come back in their order, each
  // still a separate argument.
  EXPECT_EQ(parseCommandString(json{{"cmd", {"ping", "-c", "1", "h"}}}), (Words{"ping", "-c", "1", "h"}));
  // A plain string is not split into words, and one number among the words spoils the whole list.
  // The last shape holds a zero byte: 9 characters of address, the zero and "-f" make the 12 given
  // as length. Without that length the string would end at the zero and the case would test
  // nothing.
  for (const json& bad : {json{{"cmd", "ping h"}}, json{{"cmd", {"ping", 1}}}, json{{"cmd", json::array()}},
                          json{{"cmd", nullptr}}, json::object(), json::array(),
                          json{{"cmd", {"ping", std::string("127.0.0.1\0-f", 12)}}}}) {
    EXPECT_FALSE(parseCommandString(bad)) << bad;
  }
  EXPECT_FALSE(parseCommandString(std::nullopt));
}

TEST(RemoteCommand, OnlyPingIsPermitted) {
  // The settings cannot open programs that are in no list.
  const agent::test::MemoryInfo all_enabled(
      {.RemoteCommands = info::InfoMap{{"roCommandsEnabled", "true"}, {"rwCommandsEnabled", "true"}}});
  // With no settings given, ping must still be enabled below, because a permanent command does not
  // depend on them.
  const agent::test::MemoryInfo unreadable;
  EXPECT_EQ(getCommandType({"ping"}), CommandType::PermanentCommand);
  // The match is exact: another case, a full path to the same program and an empty name are all
  // refused, even with both settings on.
  for (const auto& name : {"Ping", "/bin/ping", "ls", "sh", ""}) {
    EXPECT_EQ(getCommandType({name}), CommandType::NoCommand) << name;
    EXPECT_FALSE(isRemoteCommandEnabled({name}, all_enabled));
  }
  EXPECT_TRUE(isRemoteCommandEnabled({"ping", "-c", "1"}, all_enabled));
  EXPECT_TRUE(isRemoteCommandEnabled({"ping", "-c", "1"}, unreadable));
}

class ActivationTest : public test::ConfigServiceBed {
 protected:
  ActivationTest() : ConfigServiceBed("svc_act") {}
  void SetUp() override {
    Build("", {.agent_version = "1.10.30"});
    // An ASSERT inside Build returns only from Build, so a failure there has to be checked here
    // before service_ is used.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(service_->Start());
    handlers_ = std::make_unique<Handlers>(*service_, *system_, info_, send_, HandlerOptions{});
  }

  msg::Message KeyMessage(json data) {
    return msg::Message{.RequestId = "r", .DeviceId = "SN-1", .Type = msg::MessageType::SetActivation,
                        .Data = std::move(data)};
  }

  std::unique_ptr<Handlers> handlers_;
};

TEST_F(ActivationTest, DeactivationWritesTheStoreCallsTheHookAndKeepsTheWatch) {
  int hook_calls = 0;
  std::string seen;
  handlers_->SetCloudConnectHook([&]() -> Result<void> {
    ++hook_calls;
    // The hook reads the store itself, which proves that the new value was written before the hook
    // was called.
    seen = (*store_->Read())["agent"]["cloudmanaged"];
    return {};
  });
  handlers_->HandleKeyMessage(KeyMessage({{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}}));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(seen, "false");
  // Nothing waits here: the reply must already be queued when HandleKeyMessage returns.
  auto reply = send_.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<msg::Message>(*reply).State, msg::MessageState::Completed);
  EXPECT_EQ(*service_->GetValue("agent", "cloudmanaged"), "true");  // the cache is not changed here
  EXPECT_THAT(log_.Text(), HasSubstr("Stopping directory watch"));
  // The watch runs again: a change on the device is reported.
  store_->SetCloudConnectStatus(true);
  ASSERT_EQ(std::system(fmt::format("{0}/vtrl/bin/cfgModify set ntp/server1 y >/dev/null && "
                                    "{0}/vtrl/bin/cfgModify writetofile >/dev/null",
                                    sim_.string())
                            .c_str()),
            0);
  auto next = util::Recv(send_);
  // 0 is the index of the only case, so it means a record arrived. The ten seconds leave ample
  // room for the store's quiet period of 200 ms.
  ASSERT_EQ(util::SelectUntil(util::Clock::now() + std::chrono::seconds(10), next), 0);
  EXPECT_EQ(std::get<msg::Message>(*next.value).Type, msg::MessageType::UpdateConfigurationNotify);
}

TEST_F(ActivationTest, ActivationWakesTheStatisticsAndNeverLogsTheKey) {
  handlers_->HandleKeyMessage(KeyMessage({{"activationKey", "AK-secret-123"}, {"activationState", "ACTIVATED"}}));
  EXPECT_EQ(service_->GetActivationInfo().try_recv(), true);
  EXPECT_THAT(log_.Text(), HasSubstr("Agent is activated triggering stats message"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("AK-secret-123")));
  EXPECT_EQ(std::get<msg::Message>(*send_.try_recv()).State, msg::MessageState::Completed);
  using Update = agent::test::MemoryInfo::Update;
  // Comparing the whole list also shows that the key and the state were saved together in a single
  // update.
  EXPECT_EQ(info_.Updates(),
            (std::vector<Update>{{"Activation", {{"key", "AK-secret-123"}, {"status", "ACTIVATED"}}}}));
}

}  // namespace
}  // namespace agent::svc
