/*
 * Checks how command-line arguments and environment variables become an Options value, or an exit
 * status with a message. Parse puts a program name in front of the arguments and serves the
 * environment from a map, so a test can set variables without touching the process's own.
 * MustParse builds on it for input that has to succeed, while the error and help tests call Parse
 * directly and compare the message with Usage. Most option tests are tables whose rows list the
 * expected values, and the last two tests check the version text and build stamp.
 */
#include "agent/options.hpp"

#include <map>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/version.hpp"

namespace agent::core {
namespace {

using Env = std::map<std::string, std::string>;

// The map is moved into the closure, so the returned function owns its data. A missing name gives
// nullopt and a variable set to "" gives an empty string; the two must stay distinct here, or the
// tests of empty variables would only repeat the unset case.
Getenv FromMap(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The inserted "agent" takes the place of argv[0]. It is also the name in the usage text, which is
// why the error tests compare with Usage("agent").
std::expected<Options, OptionsExit> Parse(std::vector<std::string> flags, Env env = {}) {
  flags.insert(flags.begin(), "agent");
  return ParseOptions(flags, FromMap(std::move(env)));
}

Options MustParse(std::vector<std::string> flags, Env env = {}) {
  auto parsed = Parse(std::move(flags), std::move(env));
  // gtest evaluates the streamed message only on failure, so error() is not called on a result
  // that holds a value. After a failure the caller goes on with default-constructed Options.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return parsed.value_or(Options{});
}

TEST(OptionsTest, DefaultsWithNothingGiven) {
  Options opts = MustParse({});
  EXPECT_EQ(opts.sn, "");
  EXPECT_EQ(opts.db, "");
  EXPECT_EQ(opts.url, "");
  EXPECT_EQ(opts.cert, "");
  EXPECT_EQ(opts.tenant, "");
  EXPECT_EQ(opts.latitude, 0);
  EXPECT_EQ(opts.longitude, 0);
  EXPECT_EQ(opts.api, "unix:///var/run/agent.sock");
  EXPECT_EQ(opts.ini, "/opt/vantrel/agent/bin/agent_config_test.ini");
  EXPECT_EQ(opts.tunnel_interface_port, "eth0");
  EXPECT_EQ(opts.ws_timeout, 30);
  EXPECT_FALSE(opts.insecure || opts.version || opts.logstdout || opts.no_tunnel || opts.gps);
}

TEST(OptionsTest, EveryEnvironmentVariableFeedsItsOption) {
  // The values differ from the defaults, so a variable that is not read shows up as a failure. The
  // four switches below that are expected on use four spellings of true: "1", "t", "TRUE" and
  // "true".
  Options opts = MustParse({}, {{"SERIAL_NUMBER", "SN1"},
                                {"AGENT_DB", "/db"},
                                {"AGENT_SERVER_URL", "wss://h/manager"},
                                {"AGENT_TLS_CERT", "/c.pem"},
                                {"LATITUDE", "1.5"},
                                {"LONGITUDE", "-2.25"},
                                {"TENANT_ID", "T"},
                                {"API", "tcp://:8080"},
                                {"INSECURE", "1"},
                                {"INI_FILE", "/x.ini"},
                                {"TUNNEL_PORT_FOR_DEVICES", "eth1"},
                                {"LOG_STDOUT", "t"},
                                {"AGENT_NO_TUNNEL", "TRUE"},
                                {"GPS", "true"},
                                {"WS_TIMEOUT", "45"},
                                {"VERSION", "true"}});
  EXPECT_EQ(opts.sn, "SN1");
  EXPECT_EQ(opts.db, "/db");
  EXPECT_EQ(opts.url, "wss://h/manager");
  EXPECT_EQ(opts.cert, "/c.pem");
  EXPECT_EQ(opts.latitude, 1.5);
  EXPECT_EQ(opts.longitude, -2.25);
  EXPECT_EQ(opts.tenant, "T");
  EXPECT_EQ(opts.api, "tcp://:8080");
  EXPECT_TRUE(opts.insecure);
  EXPECT_EQ(opts.ini, "/x.ini");
  EXPECT_EQ(opts.tunnel_interface_port, "eth1");
  EXPECT_TRUE(opts.logstdout);
  EXPECT_TRUE(opts.no_tunnel);
  EXPECT_TRUE(opts.gps);
  EXPECT_EQ(opts.ws_timeout, 45);
  EXPECT_FALSE(opts.version);  // --version has no environment variable
}

TEST(OptionsTest, PrecedenceDefaultEnvironmentCommandLine) {
  EXPECT_EQ(MustParse({"--url", "wss://cli/manager"}, {{"AGENT_SERVER_URL", "wss://env/manager"}}).url,
            "wss://cli/manager");
  EXPECT_EQ(MustParse({}, {{"AGENT_SERVER_URL", "wss://env/manager"}}).url, "wss://env/manager");
  // The three candidates are all different (20 given, 40 in the environment, 30 by default), so
  // the result shows which source won.
  EXPECT_EQ(MustParse({"--ws-timeout=20"}, {{"WS_TIMEOUT", "40"}}).ws_timeout, 20);
  // An explicit false must beat a true from the environment; treating the command line as able
  // only to switch an option on would break this.
  EXPECT_FALSE(MustParse({"--insecure=false"}, {{"INSECURE", "true"}}).insecure);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(MustParse({}, {{"API", ""}}).api, "unix:///var/run/agent.sock");
  // Empty text leaves the default of 30, unlike text that does not convert, which gives 0 in the
  // next test.
  EXPECT_EQ(MustParse({}, {{"WS_TIMEOUT", ""}}).ws_timeout, 30);
}

TEST(OptionsTest, EnvironmentValuesThatDoNotConvertCountAsZero) {
  // Whichever variable a row sets, all three results are checked, so the columns it does not touch
  // hold the defaults 0, 30 and false.
  struct Case {
    std::string var, value;
    double latitude;
    int32_t ws_timeout;
    bool insecure;
  };
  // The whole text has to convert: "12abc" gives 0 and not 12. The value 2147483648 is one past
  // the 32-bit maximum and gives 0 too, neither wrapping nor stopping at the maximum. Mixed case
  // counts for "True" but not for "tRUE".
  const Case cases[] = {
      {"WS_TIMEOUT", "abc", 0, 0, false},
      {"WS_TIMEOUT", "12abc", 0, 0, false},
      {"WS_TIMEOUT", "-7", 0, -7, false},
      {"WS_TIMEOUT", "2147483648", 0, 0, false},  // beyond 32 bits
      {"WS_TIMEOUT", "2147483647", 0, 2147483647, false},
      {"LATITUDE", "1.5", 1.5, 30, false},
      {"LATITUDE", "-33.8688", -33.8688, 30, false},
      {"LATITUDE", "north", 0, 30, false},
      {"LATITUDE", "1.5.2", 0, 30, false},
      {"INSECURE", "yes", 0, 30, false},
      {"INSECURE", "True", 0, 30, true},
      {"INSECURE", "T", 0, 30, true},
      {"INSECURE", "tRUE", 0, 30, false},
      {"INSECURE", "0", 0, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    // MustParse is right even for the bad values: an environment value that does not convert still
    // lets the parse succeed, while "abc" given to --ws-timeout is an error.
    Options opts = MustParse({}, {{c.var, c.value}});
    EXPECT_EQ(opts.latitude, c.latitude);
    EXPECT_EQ(opts.ws_timeout, c.ws_timeout);
    EXPECT_EQ(opts.insecure, c.insecure);
  }
}

TEST(OptionsTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> flags;
    std::string sn;
    bool gps;
    int32_t ws_timeout;
  };
  // One dash or two mean the same, and the first "=" ends the name, so "--sn" followed by "a=b"
  // keeps the whole text. In "--gps", "false" the second argument is not a value but the first
  // plain argument, so gps stays true. A lone "--" or "-" also ends the options, which leaves the
  // --gps after it unread.
  const Case cases[] = {
      {{"--sn", "A1"}, "A1", false, 30},
      {{"--sn=A1"}, "A1", false, 30},
      {{"-sn", "A1"}, "A1", false, 30},
      {{"-sn=A1"}, "A1", false, 30},
      {{"--sn="}, "", false, 30},
      {{"--sn", "a=b"}, "a=b", false, 30},
      {{"--sn", "-x"}, "-x", false, 30},  // a text option takes the next argument as it is
      {{"--gps"}, "", true, 30},
      {{"-gps"}, "", true, 30},
      {{"--gps=false"}, "", false, 30},
      {{"--gps=F"}, "", false, 30},
      {{"--gps=1"}, "", true, 30},
      {{"--gps", "false"}, "", true, 30},  // a boolean takes a value only after "="
      {{"--ws-timeout", "-5"}, "", false, -5},
      {{"--ws-timeout=+12"}, "", false, 12},
      {{"--sn", "A", "--sn", "B"}, "B", false, 30},  // the last one wins
      {{"--sn", "A", "rest", "--gps"}, "A", false, 30},  // options end at the first other argument
      {{"--", "--gps"}, "", false, 30},
      {{"-", "--gps"}, "", false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Options opts = MustParse(c.flags);
    EXPECT_EQ(opts.sn, c.sn);
    EXPECT_EQ(opts.gps, c.gps);
    EXPECT_EQ(opts.ws_timeout, c.ws_timeout);
  }
}

TEST(OptionsTest, EveryOptionHasItsCommandLineName) {
  Options opts = MustParse({"--sn=s", "--db=d", "--url=u", "--cert=c", "--latitude=1e1", "--longitude=-0.5",
                            "--tenant=t", "--api=a", "--insecure", "--ini=i", "--version",
                            "--tunnel-interface-port=eth2", "--logstdout", "--no-tunnel", "--gps",
                            "--ws-timeout=9"});
  // The text options were given their own distinct letters, so joining them in this order must
  // spell "sductai"; two options that stored into each other's field would change the string.
  EXPECT_EQ(opts.sn + opts.db + opts.url + opts.cert + opts.tenant + opts.api + opts.ini, "sductai");
  EXPECT_EQ(opts.latitude, 10);
  EXPECT_EQ(opts.longitude, -0.5);
  EXPECT_EQ(opts.tunnel_interface_port, "eth2");
  EXPECT_TRUE(opts.insecure && opts.version && opts.logstdout && opts.no_tunnel && opts.gps);
  EXPECT_EQ(opts.ws_timeout, 9);
}

TEST(OptionsTest, ErrorsEndWithStatusTwoAndUsage) {
  struct Case {
    std::vector<std::string> flags;
    std::string first_line;
  };
  // Messages name an option with one dash however it was typed and without its value, so
  // "--bogus=1" is reported as -bogus. A syntax error quotes the argument whole instead.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--ws-timeout", "abc"}, "invalid value \"abc\" for flag -ws-timeout: parse error"},
      {{"--ws-timeout=99999999999"}, "invalid value \"99999999999\" for flag -ws-timeout: value out of range"},
      {{"--latitude=x1"}, "invalid value \"x1\" for flag -latitude: parse error"},
      {{"--insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"--sn"}, "flag needs an argument: -sn"},
      {{"---sn=1"}, "bad flag syntax: ---sn=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // The bad WS_TIMEOUT is present in each row to show that the environment adds no error of its
    // own and does not alter the usage text, which still gives 30 as the default.
    auto parsed = Parse(c.flags, {{"WS_TIMEOUT", "abc"}});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_EQ(parsed.error().message, c.first_line + "\n" + Usage("agent"));
  }
}

TEST(OptionsTest, HelpEndsWithStatusZeroAndUsage) {
  // Help comes back through the error side of the result like a failure, but with status 0 and no
  // line ahead of the usage.
  for (const char* flag : {"-h", "--help", "-help"}) {
    auto parsed = Parse({flag});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().message, Usage("agent"));
  }
}

TEST(OptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  std::string usage = Usage("/usr/bin/agent");
  EXPECT_TRUE(usage.starts_with("Usage of /usr/bin/agent:\n")) << usage;
  // An entry is the name with its value type, then a tabbed help line; switches show no type, and
  // zero, false or empty defaults are left out. The closing line feed is part of the search, so a
  // default appearing where none is listed fails. Entries are looked up one by one, so their order
  // is not checked.
  for (const char* entry : {
           "  -api string\n    \tAPI address (default \"unix:///var/run/agent.sock\")\n",
           "  -cert string\n    \tpath to TLS certificate file in PEM format\n",
           "  -db string\n    \tpath to database file\n",
           "  -gps\n    \tenable GPS\n",
           "  -ini string\n    \tinitialization file (default \"/opt/vantrel/agent/bin/agent_config_test.ini\")\n",
           "  -insecure\n    \tSkip TLS check if set to true\n",
           "  -latitude float\n    \tGPS Latitude\n",
           "  -logstdout\n    \tto log everything on std out\n",
           "  -longitude float\n    \tGPS Longitude\n",
           "  -no-tunnel\n    \tdon't support tunneling\n",
           "  -sn string\n    \tserial number. If not specified the eth0 MAC Address is used\n",
           "  -tenant string\n    \tthe owner (account) ID for the device\n",
           "  -tunnel-interface-port string\n    \tport to be used for tunneling (default \"eth0\")\n",
           "  -url string\n    \tgateway URL\n",
           "  -version\n    \tAgent Version Information\n",
           "  -ws-timeout int\n    \tWebSocket send/receive timeout (seconds) (default 30)\n",
       }) {
    EXPECT_NE(usage.find(entry), std::string::npos) << entry;
  }
}

TEST(VersionTest, StringGivesFourLines) {
  // ProtocolVersion is filled in although the expected text lacks it; the exact comparison proves
  // that it is not printed.
  VersionInfo info{.Version = "1.10.30",
                   .ProtocolVersion = "9",
                   .BuildId = "1185",
                   .VcsId = "main-7bcb94c",
                   .BuildTime = "20201201.09:22:40"};
  EXPECT_EQ(String(info), "Version: 1.10.30\nBuildId: 1185\nVcsId: main-7bcb94c\nBuildTime: 20201201.09:22:40\n");
}

// Every '9' of the shape stands for a digit; other characters must match as they are.
bool HasShape(const std::string& text, const std::string& shape) {
  // The sizes are compared first because std::equal reads as many characters from the shape as the
  // text has and would run past a shorter one. The cast is needed since isdigit is undefined for
  // negative char values.
  return text.size() == shape.size() && std::equal(text.begin(), text.end(), shape.begin(), [](char t, char s) {
           return s == '9' ? std::isdigit(static_cast<unsigned char>(t)) != 0 : t == s;
         });
}

TEST(VersionTest, BuildVersionCarriesTheBuildStamp) {
  // These values change from build to build, so the checks look at their form: two dots in the
  // version, and a time such as 20201201.09:22:40.
  VersionInfo info = BuildVersion();
  EXPECT_EQ(std::count(info.Version.begin(), info.Version.end(), '.'), 2) << info.Version;
  EXPECT_EQ(info.ProtocolVersion, "");
  EXPECT_FALSE(info.BuildId.empty());
  EXPECT_TRUE(HasShape(info.BuildTime, "99999999.99:99:99")) << info.BuildTime;
}

}  // namespace
}  // namespace agent::core
