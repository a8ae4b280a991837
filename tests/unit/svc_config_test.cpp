// The configuration service over the real store and the simulated device's configuration tool,
// password script and init scripts.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg/config_file.hpp"
#include "log/log.hpp"
#include "platform/base64.hpp"
#include "platform/io_loop.hpp"
#include "platform/paths.hpp"
#include "svc/config_service.hpp"
#include "svc_support.hpp"
#include "sys/system.hpp"

namespace agent::svc {
namespace {

namespace fs = std::filesystem;
using msg::MessageState;
using msg::MessageType;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kPassword = "sim-Only-Pa55";  // the simulated device's web password

std::string Base64(std::string_view text) { return platform::Base64Encode(text); }

// Each test gets its own fixture with a service built but not started, so a test must call Start
// first. Tests then act through service_ and look at the results in send_, store_, sim_ and log_.
class ConfigServiceTest : public test::ConfigServiceBed {
 protected:
  ConfigServiceTest() : ConfigServiceBed("svc_config") {}
  void SetUp() override {
    // The version given here comes back as "agentVersion" in Get answers and change notices, so
    // the expectations below repeat it.
    Build("tenant", {.agent_version = "1.10.30",
                     .tool_timeout = std::chrono::seconds(20),
                     .reload_timeout = std::chrono::seconds(20)});
  }

  msg::Message Request(MessageType type, std::optional<json> data = std::nullopt) {
    return msg::Message{.RequestId = "req-1", .DeviceId = "SN-1", .Type = type, .Data = std::move(data)};
  }

  // Every message sent so far.
  std::vector<msg::Message> Sent() {
    // The drain does not wait, so it sees what is already queued when it is called. Records are
    // removed as they are read: a second call in the same test gives just the messages sent in
    // between.
    std::vector<msg::Message> out;
    while (auto record = send_.try_recv()) out.push_back(std::get<msg::Message>(*record));
    return out;
  }

  // The next message sent within `wait`, if any.
  std::optional<msg::Message> NextSent(std::chrono::milliseconds wait) {
    auto next = util::Recv(send_);
    // Index 0 means the receive became ready in time. A timeout and a receive without a value both
    // come out as nullopt, so a caller cannot tell them apart.
    if (util::SelectUntil(util::Clock::now() + wait, next) != 0 || !next.value) return std::nullopt;
    return std::get<msg::Message>(*next.value);
  }

  // The store's value, as the tool reports it.
  std::string StoreValue(const std::string& section, const std::string& key) {
    // This reads through the store and not through GetValue, which answers from the service's
    // cache. Comparing the two shows whether a change reached the store, the cache or both. A
    // missing section or key gives an empty string, not an error.
    auto map = store_->Read();
    return map ? (*map)[section][key] : "<unreadable>";
  }

  // "set" calls and every write of the tool so far.
  std::string ToolCalls() const { return agent::test::ReadText(sim_.path() / "vtrl/cfg/cfgModify.calls"); }
};

TEST_F(ConfigServiceTest, GetSendsThePasswordAsTheBase64OfTheScriptsWholeOutput) {
  ASSERT_TRUE(service_->Start());
  service_->Get(Request(MessageType::GetConfiguration, json::object()));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, MessageType::GetConfigurationResponse);
  EXPECT_EQ(sent[0].State, MessageState::Completed);
  EXPECT_EQ(sent[0].RequestId, "req-1");
  const json& data = *sent[0].Data;
  // The script ends its output with a line feed and the service encodes the output untrimmed.
  // Trimming it would change the Base64 text the receiver gets.
  EXPECT_EQ(data["web"]["pass"], Base64(std::string(kPassword) + "\n"));  // the line end included
  EXPECT_EQ(data["web"]["uname"], "admin");
  EXPECT_EQ(data["agentVersion"], "1.10.30");
  EXPECT_EQ(data["ntp"]["server1"], "0.pool.ntp.org");
  EXPECT_EQ(*service_->GetValue("ntp", "server1"), "0.pool.ntp.org");
  // A missing key and a missing section give the same error text, so callers cannot tell from it
  // which of the two was absent.
  EXPECT_EQ(service_->GetValue("ntp", "nokey").error().text(), "not found");
  EXPECT_EQ(service_->GetValue("nosection", "x").error().text(), "not found");

  const std::string logged = log_.Text();
  EXPECT_THAT(logged, HasSubstr("WSSCONN:GetConfiguration data"));
  EXPECT_THAT(logged, Not(HasSubstr(kPassword)));
  // The Base64 forms with and without the line end differ in their last group, so neither contains
  // the other. Masking one does not mask the other, hence a check for each.
  EXPECT_THAT(logged, Not(HasSubstr(Base64(kPassword))));
  EXPECT_THAT(logged, Not(HasSubstr(Base64(std::string(kPassword) + "\n"))));
}

TEST_F(ConfigServiceTest, GetKeepsTheStoredTextWhenDecryptionFails) {
  ASSERT_TRUE(service_->Start());
  // The mark makes the password script exit with status 1. Get still answers with one message, and
  // web/pass then holds the stored text as it is, not Base64.
  sim_.Mark(std::string(paths::kCryptoPassword), "fail");
  service_->Get(Request(MessageType::GetConfiguration));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].Data)["web"]["pass"], "simenc:73696d2d4f6e6c792d50613535");
  EXPECT_THAT(log_.Text(), HasSubstr("Unable to decrypt password: exit status 1"));
}

TEST_F(ConfigServiceTest, SetGivesPendingThenTheReloadThenCompleted) {
  ASSERT_TRUE(service_->Start());
  service_->Set(Request(MessageType::SetConfiguration, json{{"ntp", {{"server1", "ntp.example.net"}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Pending reports the save and goes out before the reload, marked partial because a final answer
  // to the same request follows.
  EXPECT_EQ(sent[0].State, MessageState::Pending);
  EXPECT_TRUE(sent[0].Partial);
  EXPECT_EQ(*sent[0].Data, (json{{"message", "Configuration saved"}}));
  EXPECT_EQ(sent[1].State, MessageState::Completed);
  // The final success has no data at all, whereas a failed reload puts the error text there.
  EXPECT_FALSE(sent[1].Data.has_value());
  // Calls gives one string of arguments for each run, so this also proves that the script ran
  // exactly once.
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitNtpd)), ElementsAre("restart"));
  EXPECT_EQ(StoreValue("ntp", "server1"), "ntp.example.net");
  EXPECT_EQ(*service_->GetValue("ntp", "server1"), "ntp.example.net");
}

TEST_F(ConfigServiceTest, SetRefusesTheWholeRequestAndLeavesTheStoreUntouched) {
  ASSERT_TRUE(service_->Start());
  // Several cases pair a valid ntp change with one bad entry, to show that the good part is not
  // applied on its own. The value "a.example\nagent/cloudmanaged=false" would become two store
  // lines, the second switching a key the request never named. The NUL case states its length of
  // 3, since a plain C string would end after "a".
  const std::pair<json, std::string> cases[] = {
      {json{{"ntp", {{"server1", "a.example"}}}, {"lan", {{"ipaddr", "10.0.0.1"}, {"dhcplease", 3600}}}},
       "Invalid data: lan/dhcplease is not a string"},
      {json{{"ntp", {{"server1", "a.example"}}}, {"lan", "10.0.0.1"}}, "Invalid data: section lan is not an object"},
      {json{{"nosuchsection", {{"x", "1"}}}}, "Invalid data: section nosuchsection does not exist"},
      // Store lines the request never named, or a key that would come back split: nothing is
      // written, the password script does not run.
      {json{{"web", {{"pass", Base64("x")}}}, {"ntp", {{"server1", "a.example\nagent/cloudmanaged=false"}}}},
       R"(Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL)"},
      {json{{"ntp", {{"server1\rweb/pass", "x"}}}},
       R"(Invalid data: the name "ntp/server1\rweb/pass" holds a line break, a carriage return or a NUL)"},
      {json{{"ntp", {{"server1", std::string("a\0b", 3)}}}},
       R"(Invalid data: the value of "ntp/server1" holds a line break, a carriage return or a NUL)"},
      {json{{"lan", {{"ipaddr=10.9.9.9", "1"}}}}, R"(Invalid data: the key of "lan/ipaddr=10.9.9.9" holds "=")"},
  };
  // Start has already read the store through the tool, so its calls are cut off by length before
  // looking for writes.
  const std::string calls_before = ToolCalls();
  for (const auto& [data, message] : cases) {
    service_->Set(Request(MessageType::SetConfiguration, data));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << data;
    EXPECT_EQ(sent[0].State, MessageState::Failed);
    EXPECT_EQ(*sent[0].Data, (json{{"message", message}}));
  }
  // Reads only: nothing was staged or saved.
  std::string calls = ToolCalls().substr(calls_before.size());
  // Searching for "set" also finds "setmany", so one check covers single and batch writes.
  EXPECT_THAT(calls, Not(HasSubstr("set")));
  EXPECT_THAT(calls, Not(HasSubstr("writetofile")));
  EXPECT_EQ(StoreValue("ntp", "server1"), "0.pool.ntp.org");
  // This is the key that the line break case tried to turn to false.
  EXPECT_EQ(StoreValue("agent", "cloudmanaged"), "true");
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitNtpd)), IsEmpty());
  // One refused case holds a valid web/pass, so an empty list shows that validation of the whole
  // request comes before encryption.
  EXPECT_THAT(sim_.Calls(std::string(paths::kCryptoPassword)), IsEmpty());
  const std::string logged = log_.Text();
  // The length of 2 keeps the NUL in the search set. Refused names are logged with such bytes
  // escaped, as in the answer, where a carriage return appears as a backslash and an r.
  EXPECT_EQ(logged.find_first_of(std::string("\r\0", 2)), std::string::npos) << "a raw control byte in the log";
}

TEST_F(ConfigServiceTest, SetStoresTheEncryptedPasswordAndNeverLogsIt) {
  ASSERT_TRUE(service_->Start());
  const std::string fresh = "N3w-Secret-42";
  service_->Set(Request(MessageType::SetConfiguration, json{{"web", {{"pass", Base64(fresh)}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].State, MessageState::Completed);
  // The simulated script stores "simenc:" and two hex digits for each byte, so "N3" becomes
  // "4e33". The expected value is built from the plain text, which shows that the service decodes
  // the Base64 before it encrypts.
  EXPECT_EQ(StoreValue("web", "pass"), "simenc:" + [&] {
    std::string hex;
    for (unsigned char c : fresh) hex += fmt::format("{:02x}", c);
    return hex;
  }());
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitLighttpd)), ElementsAre("restart"));

  service_->Get(Request(MessageType::GetConfiguration));
  // The request's password had no line end, but the answer has one, because it encodes the
  // script's output. The earlier drain took both Set messages, so the first one here is the Get
  // answer.
  EXPECT_EQ((*Sent().at(0).Data)["web"]["pass"], Base64(fresh + "\n"));

  const std::string logged = log_.Text();
  // The replaced password must stay masked too, not just the new one.
  for (std::string_view secret : {std::string_view(fresh), kPassword}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
    EXPECT_THAT(logged, Not(HasSubstr(Base64(secret))));
  }
}

TEST_F(ConfigServiceTest, SetRefusesABadPasswordText) {
  ASSERT_TRUE(service_->Start());
  // The space and the exclamation mark are outside the Base64 alphabet. Without a usable password
  // nothing is saved, so the failure is the sole message and no Pending comes first.
  service_->Set(Request(MessageType::SetConfiguration, json{{"web", {{"pass", "not base64!"}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].Data, (json{{"message", "Encryption error: failed to encrypt pasword"}}));
}

TEST_F(ConfigServiceTest, FailingReloadAnswersFailedWithItsError) {
  ASSERT_TRUE(service_->Start());
  sim_.Mark(std::string(paths::kInitNtpd), "fail");
  service_->Set(Request(MessageType::SetConfiguration, json{{"ntp", {{"interval", "60"}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].State, MessageState::Pending);
  EXPECT_EQ(sent[1].State, MessageState::Failed);
  EXPECT_EQ(*sent[1].Data, (json{{"message", "exit status 1"}}));
  // A failed reload does not roll the store back: Pending had already reported the save.
  EXPECT_EQ(StoreValue("ntp", "interval"), "60");  // the saved change stays
}

TEST_F(ConfigServiceTest, FailedStoreWriteIsReportedAndNothingIsReloaded) {
  ASSERT_TRUE(service_->Start());
  const fs::path tool = sim_.path() / "vtrl/bin/cfgModify";
  fs::rename(tool, tool.string() + ".real");
  // The wrapper fails the batch write with status 3 and hands other calls to the real tool, so
  // reads keep working. It empties its standard input first, so that the writer does not meet a
  // closed pipe and report a different error.
  agent::test::WriteText(tool, "#!/bin/sh\n[ \"$1\" = setmany ] && { cat >/dev/null; exit 3; }\nexec \"$0.real\" \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  service_->Set(Request(MessageType::SetConfiguration, json{{"ntp", {{"interval", "60"}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].State, MessageState::Failed);
  EXPECT_EQ(*sent[0].Data, (json{{"message", "exit status 3"}}));
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitNtpd)), IsEmpty());
  // The cache must keep the old value when the write fails, or later comparisons would start from
  // content the store never had.
  EXPECT_EQ(*service_->GetValue("ntp", "interval"), "3600");
}

TEST_F(ConfigServiceTest, RebootGivesNoticesBeforeTheRebootAndCompletedAfterIt) {
  ASSERT_TRUE(service_->Start());
  // The ppp change calls for a reboot, which takes the place of service restarts: the web change
  // in the same request does not restart lighttpd.
  service_->Set(Request(MessageType::SetConfiguration, json{{"ppp", {{"mtu", "1400"}}}, {"web", {{"timeout", "60"}}}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].State, MessageState::Pending);
  EXPECT_EQ(sent[1].Type, MessageType::RebootNotify);
  // The notice is about the device and not an answer to the request, so its request id is empty
  // while the device id is set.
  EXPECT_EQ(sent[1].RequestId, "");
  EXPECT_EQ(sent[1].DeviceId, "SN-1");
  EXPECT_EQ(sent[1].State, MessageState::Completed);
  EXPECT_EQ(sent[2].Type, MessageType::SetConfigurationResponse);
  EXPECT_EQ(sent[2].State, MessageState::Completed);
  // A second Completed follows once the reboot script has returned, so a receiver must accept two
  // final answers here.
  EXPECT_EQ(sent[3].State, MessageState::Completed);
  // One empty string means one run without arguments, which is different from an empty list.
  EXPECT_THAT(sim_.Calls(std::string(paths::kReboot)), ElementsAre(""));
  EXPECT_THAT(sim_.Calls(std::string(paths::kInitLighttpd)), IsEmpty());
}

TEST_F(ConfigServiceTest, ChangedKeysIgnoresKeysTheCacheDoesNotHave) {
  ASSERT_TRUE(service_->Start());
  cfg::ConfigMap next = *store_->Read();
  next["ntp"]["server1"] = "x";
  next["ntp"]["brandnew"] = "y";
  next.erase("ssh");
  ChangeSet changes = service_->changedKeys(next);
  // The comparison goes by the cached keys: "brandnew" is unknown there and is left out, while the
  // erased ssh section counts as a change of both its keys.
  EXPECT_EQ(changes, (ChangeSet{{"ntp", {"server1"}}, {"ssh", {"enable", "port"}}}));
}

TEST_F(ConfigServiceTest, OutsideChangesGiveOneNotifyWithTheChangedSectionsWhole) {
  ASSERT_TRUE(service_->Start());
  // Without this status outside changes give no notice, as the next test shows.
  store_->SetCloudConnectStatus(true);
  util::Chan<bool> called{8};
  service_->AddHandler([&] { called.try_send(true); });
  // AddHandler returns the id that RemoveHandler needs. If the removal did not work, the change
  // below would call this handler and fail the test.
  const uint64_t removed = service_->AddHandler([&] { ADD_FAILURE() << "removed callback called"; });
  service_->RemoveHandler(removed);
  service_->RemoveHandler(12345);  // unknown: ignored

  for (auto [name, value] : {std::pair{"ntp/server1", "n1.example"}, std::pair{"lan/ipaddr", "10.1.1.1"}}) {
    // "set" stages a value and "writetofile" saves it. The two rounds run directly through the
    // tool, past the service, so they count as outside changes, and both are expected in one
    // notice.
    ASSERT_EQ(std::system(fmt::format("{}/vtrl/bin/cfgModify set {} {} >/dev/null && {}/vtrl/bin/cfgModify writetofile "
                                      ">/dev/null",
                                      sim_.string(), name, value, sim_.string())
                              .c_str()),
              0);
  }
  auto record = NextSent(std::chrono::seconds(10));
  ASSERT_TRUE(record);
  const msg::Message& note = *record;
  EXPECT_EQ(note.Type, MessageType::UpdateConfigurationNotify);
  EXPECT_EQ(note.RequestId, "");
  EXPECT_EQ(note.DeviceId, "SN-1");
  const json& data = *note.Data;
  EXPECT_EQ(data.size(), 3u) << data;  // ntp, lan and agentVersion
  EXPECT_EQ(data["ntp"]["server1"], "n1.example");
  EXPECT_EQ(data["ntp"]["interval"], "3600");  // the section whole
  EXPECT_EQ(data["lan"]["ipaddr"], "10.1.1.1");
  EXPECT_EQ(data["agentVersion"], "1.10.30");
  auto call = util::Recv(called);
  // The handler is not assumed to have run by the time the notice arrives, so the test waits for
  // it separately.
  EXPECT_EQ(util::SelectUntil(util::Clock::now() + std::chrono::seconds(10), call), 0);
  EXPECT_EQ(*service_->GetValue("lan", "ipaddr"), "10.1.1.1");
}

TEST_F(ConfigServiceTest, OwnWritesAndChangesWhileDisabledGiveNoNotify) {
  ASSERT_TRUE(service_->Start());
  store_->SetCloudConnectStatus(true);
  service_->Set(Request(MessageType::SetConfiguration, json{{"cellular", {{"apn", "own.write"}}}}));
  // The two messages are Pending and Completed. Draining them here leaves the queue empty, so
  // anything seen later would be an unwanted notice.
  EXPECT_EQ(Sent().size(), 2u);
  store_->SetCloudConnectStatus(false);
  ASSERT_EQ(std::system(fmt::format("{0}/vtrl/bin/cfgModify set ntp/server1 x >/dev/null && "
                                    "{0}/vtrl/bin/cfgModify writetofile >/dev/null",
                                    sim_.string())
                            .c_str()),
            0);
  // This one wait covers both a late notice for the service's own write and one for the change
  // made while disabled.
  EXPECT_FALSE(NextSent(std::chrono::milliseconds(1200)).has_value());
  EXPECT_EQ(*service_->GetValue("ntp", "server1"), "0.pool.ntp.org");  // the cache keeps its content
}

TEST_F(ConfigServiceTest, GpsStateGoesToTheStore) {
  ASSERT_TRUE(service_->Start());
  service_->SetGPSState(51.5, -0.1275, std::chrono::system_clock::from_time_t(1136214245));
  // Coordinates are stored with six decimals, so -0.1275 becomes "-0.127500". The time is written
  // in UTC, whatever the zone of the machine.
  EXPECT_EQ(StoreValue("gps", "latitude"), "51.500000");
  EXPECT_EQ(StoreValue("gps", "longitude"), "-0.127500");
  EXPECT_EQ(StoreValue("gps", "timestamp"), "Mon, 02 Jan 2006 15:04:05 UTC");
}

TEST_F(ConfigServiceTest, RuntimeUpdatesFollowTheStoreLineRules) {
  ASSERT_TRUE(service_->Start());
  const std::string calls_before = ToolCalls();
  // The three entries break different rules: a line break in the value, "=" in the key, and a name
  // without a slash between section and key.
  for (const auto& [key, value] : {std::pair{"gps/latitude", "1\ngps/longitude=2"}, {"gps/a=b", "1"}, {"gps", "1"}}) {
    EXPECT_FALSE(service_->updateRuntimeConfig(key, value)) << key;
  }
  // An unchanged log means the refusal comes before the tool is run at all, even for a read.
  EXPECT_EQ(ToolCalls(), calls_before);
}

// The current password is masked in every log line from start-up on, also in the Base64 form that
// only a decryption gives, before any request has asked for it.
TEST_F(ConfigServiceTest, CurrentPasswordIsASecretFromStartUp) {
  ASSERT_TRUE(service_->Start());
  service_->RegisterPasswordSecret();
  // Registration has to cover three spellings: the Base64 with the line end, the Base64 without
  // it, and the plain text. Each must come out as its own mask.
  LOG_INFO("echo ", Base64(std::string(kPassword) + "\n"), " ", Base64(kPassword), " ", kPassword);
  const std::string logged = log_.Text();
  EXPECT_THAT(logged, HasSubstr("echo ****** ****** ******"));
  // A single "dec" run is enough to learn all three forms.
  EXPECT_THAT(sim_.Calls(std::string(paths::kCryptoPassword)), ElementsAre("dec"));
}

TEST_F(ConfigServiceTest, StartFailsWhenTheStoreCannotBeRead) {
  // With the tool gone the first read fails, and Start returns that as an error instead of running
  // with an empty cache.
  fs::remove(sim_.path() / "vtrl/bin/cfgModify");
  auto started = service_->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("Failed to read config "));
}

}  // namespace
}  // namespace agent::svc
