/*
 * Pins the exact JSON text that messages are written as, and what the parser accepts, defaults or
 * refuses. Tables of cases drive much of it: a value is built or parsed, then compared with a
 * literal, so a change in key order, escaping or number format shows up as a failed comparison.
 * Other tests send text through both directions, parse then write or write then parse, to show
 * that the two sides agree. The log forms are checked against the same data, with private entries
 * masked. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "msg/json.hpp"
#include "msg/message.hpp"

namespace agent::msg {
namespace {

using nlohmann::json;

// Codes 2 and 42 are the lowest and highest named ones in the table; 0, 1, 43 and -1 sit outside
// them and must give an empty name.
TEST(MessageNames, CodesAndNames) {
  struct Case {
    int code;
    std::string_view name;
  } cases[] = {{0, ""}, {1, ""}, {2, "GetConfiguration"}, {13, "Reboot"}, {14, "RebootNotify"},
               {15, "RebootResponse"}, {23, "DeactivateAgent"}, {42, "FaultNotify"}, {43, ""}, {-1, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<MessageType>(c.code)), c.name) << c.code;
    // Four of the codes share the empty name, so it can't lead back to one code. The reverse
    // lookup is checked only for real names, and the empty one separately below.
    if (!c.name.empty()) {
      EXPECT_EQ(static_cast<int>(MessageTypeFromName(c.name)), c.code);
    }
  }
  EXPECT_EQ(MessageTypeFromName(""), MessageType::Unknown);
  EXPECT_EQ(String(MessageState::Pending), "Pending");
  EXPECT_EQ(String(static_cast<MessageState>(4)), "");
  EXPECT_EQ(MessageStateFromName("Failed"), MessageState::Failed);
  EXPECT_EQ(fmt::format("{} {}", MessageType::SetTime, MessageState::Completed), "SetTime Completed");
}

TEST(MessageWrite, TypeIsWrittenAsName) {
  struct Case {
    int code;
    std::string_view fragment;
  } cases[] = {{23, R"("type":"DeactivateAgent")"}, {0, R"("type":"")"}, {43, R"("type":"")"}};
  // The type goes out as its name, never as its number: 23 becomes "DeactivateAgent", while 0 and
  // 43, which have no name, become an empty string and the key stays in place.
  for (const auto& c : cases) {
    Message m = NewNotify("SN1", static_cast<MessageType>(c.code));
    EXPECT_NE(ToJson(m).find(c.fragment), std::string::npos) << ToJson(m);
  }
}

// A notification answers no request, so its requestId is empty, yet the key is still written.
// Missing data is likewise written as null and not left out.
TEST(MessageWrite, NotifyWithoutDataIsByteExact) {
  EXPECT_EQ(ToJson(NewNotify("SN1", MessageType::DeactivateAgent)),
            R"({"requestId":"","deviceId":"SN1","type":"DeactivateAgent",)"
            R"("@class":"com.vantrel.device.messages.DeviceMessage","state":"Completed","partial":false,"data":null})");
}

TEST(MessageWrite, ResponseWithNestedDataIsByteExact) {
  Message request{.RequestId = "1a2b", .DeviceId = "dev&1", .Type = MessageType::GetConfiguration};
  // nlohmann turns a braced list of pairs that start with a string into an object, and its default
  // object type sorts keys by byte. That is why "Big" comes first in the expected text: upper-case
  // B sorts before lower-case a. The keys of the message itself keep a fixed order that is not
  // alphabetical.
  json data = {{"zeta", 300},
               {"alpha", {{"y", "a<b>&c"}, {"b", json::array({1, 2.5, "x", nullptr, json::object()})}}},
               {"mid", nullptr},
               {"Big", true}};
  EXPECT_EQ(ToJson(NewResponse(request, MessageType::GetConfigurationResponse, data)),
            R"({"requestId":"1a2b","deviceId":"dev\u00261","type":"GetConfigurationResponse",)"
            R"("@class":"com.vantrel.device.messages.DeviceMessage","state":"Completed","partial":false,)"
            R"("data":{"Big":true,"alpha":{"b":[1,2.5,"x",null,{}],"y":"a\u003cb\u003e\u0026c"},"mid":null,"zeta":300}})");
}

TEST(MessageWrite, ClientConnectIsByteExact) {
  json attributes = {{"serial", "SN1"}, {"interfaces", {{"eth0", {{"ip", "10.0.0.1"}}}}}, {"latitude", 12.5}};
  Record record = NewConnect("SN1", attributes);
  EXPECT_EQ(ToJson(record),
            R"({"@class":"com.quorlin.ws.common.ClientConnect","clientId":"SN1",)"
            R"("clientAttributes":{"interfaces":{"eth0":{"ip":"10.0.0.1"}},"latitude":12.5,"serial":"SN1"}})");
  // Formatting a record with fmt must give the same text as ToJson.
  EXPECT_EQ(fmt::format("{}", record), ToJson(record));
}

// Request and device ids come from the request, but the type is the one passed in: the request is
// UpdateFirmware and the replies are FirmwareUpdateProgress. The three constructors differ only in
// state and the partial flag, and Pending goes together with partial.
TEST(MessageConstructors, RepliesCopyTheRequest) {
  Message request{.RequestId = "r", .DeviceId = "d", .Type = MessageType::UpdateFirmware};
  struct Case {
    Message reply;
    MessageState state;
    bool partial;
  } cases[] = {
      {NewResponse(request, MessageType::FirmwareUpdateProgress, json::object()), MessageState::Completed, false},
      {NewError(request, MessageType::FirmwareUpdateProgress, json::object()), MessageState::Failed, false},
      {NewPartial(request, MessageType::FirmwareUpdateProgress, json::object()), MessageState::Pending, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.RequestId, "r");
    EXPECT_EQ(c.reply.DeviceId, "d");
    EXPECT_EQ(c.reply.Type, MessageType::FirmwareUpdateProgress);
    EXPECT_EQ(c.reply.Class, kDeviceMessageClass);
    EXPECT_EQ(c.reply.State, c.state);
    EXPECT_EQ(c.reply.Partial, c.partial);
  }
}

// Keys match whatever their case, but values do not: "TYPE" is read as type, while
// "getconfiguration" is not a known name. Unknown names and null are no errors and leave Unknown
// or None. When a key comes twice the last one wins, even if the spellings differ, so requestId
// "a" followed by requestid "b" gives "b".
TEST(MessageRead, Fields) {
  struct Case {
    std::string_view payload;
    MessageType type;
    MessageState state;
    std::string_view request_id;
  } cases[] = {
      {R"({"type":"getconfiguration"})", MessageType::Unknown, MessageState::None, ""},
      {R"({"type":null,"state":null})", MessageType::Unknown, MessageState::None, ""},
      {R"({})", MessageType::Unknown, MessageState::None, ""},
      {R"({"state":"Done"})", MessageType::Unknown, MessageState::None, ""},
      {R"({"RequestID":"r1","TYPE":"GetLogs","State":"Pending"})", MessageType::GetLogs, MessageState::Pending, "r1"},
      {R"( {"unknown":[1,{"a":"}"}],"type":"Reboot","x":"\"","requestId":"\u0072"} )", MessageType::Reboot,
       MessageState::None, "r"},
      {R"({"requestId":"a","requestid":"b"})", MessageType::Unknown, MessageState::None, "b"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    ASSERT_TRUE(m) << c.payload << ": " << m.error().text();
    EXPECT_EQ(m->Type, c.type) << c.payload;
    EXPECT_EQ(m->State, c.state) << c.payload;
    EXPECT_EQ(m->RequestId, c.request_id) << c.payload;
  }
}

TEST(MessageRead, Errors) {
  // Nesting and length at and beyond their limits (the writers and copies of data recurse).
  const std::string deep = R"({"data":{"a":)" + std::string(62, '[') + std::string(62, ']') + "}}";
  // The message object and data are two levels, so 62 arrays reach exactly 64 and are accepted,
  // while 63 make 65 and are refused.
  const std::string too_deep = R"({"data":{"a":)" + std::string(63, '[') + std::string(63, ']') + "}}";
  // The limit counts the whole payload, not the field: 14 bytes before the value, 4096 in it and 2
  // after make 4112.
  const std::string too_long = R"({"requestId":")" + std::string(4096, 'r') + R"("})";
  ASSERT_TRUE(ParseMessage(deep));
  // Type errors list the bytes of the offending value in decimal, as they stood in the payload: 42
  // gives "52 50". For {"a": 1} the inner space appears as 32, but the spaces around the value do
  // not.
  struct Case {
    std::string_view payload;
    std::string_view error;  // whole text, or a prefix when it ends in '*'
  } cases[] = {
      {R"({"type":2})", "type should be a string; got [50]"},
      {R"({"type":42})", "type should be a string; got [52 50]"},
      {R"({"state":true})", "type should be a string; got [116 114 117 101]"},
      {R"({"type": {"a": 1} })", "type should be a string; got [123 34 97 34 58 32 49 125]"},
      {R"({"data":[1]})", "data should be an object; got [91 49 93]"},
      {R"({"requestId":5})", "requestId should be a string; got [53]"},
      {R"({"partial":"yes"})", "partial should be a boolean; got [34 121 101 115 34]"},
      {R"([])", "message should be a JSON object"},
      {R"({"type":)", "[json.exception.parse_error*"},
      {"", "[json.exception.parse_error*"},
      {too_deep, "message nests deeper than 64 levels"},
      {too_long, "message of 4112 bytes is longer than 4096"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.payload);
    ASSERT_FALSE(m) << c.payload;
    // Only the start of a parser error is compared, since the rest is the JSON library's own
    // wording.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(m.error().text().starts_with(c.error.substr(0, c.error.size() - 1))) << m.error().text();
    } else {
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

TEST(MessageRead, DataNumbersAreDoublesAndRoundTrip) {
  auto m = ParseMessage(
      R"({"requestId":"q","deviceId":"d","type":"SetTime","@class":"c","state":"Failed","partial":true,)"
      R"("data":{"n":300,"f":12.5,"neg":-7,"nested":{"list":[1,"a<b",true,null]}}})");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->Data);
  // Numbers in data are held as doubles even when the payload wrote them as integers, at any
  // depth, so code that reads them must not test for an integer type.
  EXPECT_TRUE((*m->Data)["n"].is_number_float());
  EXPECT_TRUE((*m->Data)["nested"]["list"][0].is_number_float());
  EXPECT_EQ((*m->Data)["n"].get<double>(), 300.0);
  // A whole double is written without a fraction, so 300 survives the trip unchanged. The key
  // order does not: data came in as n, f, neg and goes out sorted as f, n, neg.
  EXPECT_EQ(ToJson(*m),
            R"({"requestId":"q","deviceId":"d","type":"SetTime","@class":"c","state":"Failed","partial":true,)"
            R"("data":{"f":12.5,"n":300,"neg":-7,"nested":{"list":[1,"a\u003cb",true,null]}}})");

  // An explicit null counts as no data, which matches how a message without data is written.
  auto no_data = ParseMessage(R"({"data":null})");
  ASSERT_TRUE(no_data);
  EXPECT_FALSE(no_data->Data);
}

// Whatever the direction, a log line shows private configuration values masked and the rest whole.
TEST(MessageLog, PrivateEntriesAreMasked) {
  const struct {
    std::string_view name;
    json data;
    std::string_view shown;
  } cases[] = {
      {"set request", {{"web", {{"pass", "bmV3LXBhc3M="}, {"uname", "admin"}, {"port", "443"}}}, {"ntp", {{"server", "pool"}}}},
       R"({"ntp":{"server":"pool"},"web":{"pass":"******","port":"443","uname":"******"}})"},
      {"not a section", {{"web", "pass"}, {"pass", {{"web", "x"}}}}, R"({"pass":{"web":"x"},"web":"pass"})"},
      {"number", {{"web", {{"pass", 7}}}}, R"({"web":{"pass":"******"}})"},
      {"not an object", json::array({"web", "pass"}), R"(["web","pass"])"},
      {"activation", {{"activationKey", "K-123"}, {"activationState", "ACTIVATED"}},
       R"({"activationKey":"******","activationState":"ACTIVATED"})"},
  };
  // Masking goes by the path of an entry, not by its key alone: pass inside web is hidden, but web
  // inside pass is not. A masked value becomes a string whatever its type was, so the number 7
  // also shows as "******".
  for (const auto& c : cases) {
    EXPECT_EQ(DataForLog(c.data), c.shown) << c.name;
    Message request{.RequestId = "r1", .Type = MessageType::SetConfiguration, .Data = c.data};
    const std::string line = ForLog(Record(request));
    EXPECT_NE(line.find(c.shown), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(request.Data, c.data) << c.name;  // the message itself is left alone
  }
  // A connect record is logged exactly as it is sent; the masking seen above applies to the data
  // of a message.
  EXPECT_EQ(ForLog(Record(NewConnect("SN", {{"web", {{"pass", "p"}}}}))), ToJson(NewConnect("SN", {{"web", {{"pass", "p"}}}})));
}

// Doubles use the shortest digits that read back to the same value, with an exponent from 1e21
// upwards and below 0.000001. Near 1.2e17 doubles lie 16 apart, so ...678 is stored and printed as
// ...680. The 64-bit integers keep every digit because they are not turned into doubles. NaN has
// no JSON form and becomes null. Each invalid byte gives its own U+FFFD, hence three for the
// surrogate.
TEST(JsonWriter, ScalarsAndStrings) {
  struct Case {
    json value;
    std::string_view text;
  } cases[] = {
      {300.0, "300"},
      {12.5, "12.5"},
      {-0.1, "-0.1"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"a<b", R"("a\u003cb")"},
      {"q\"\\\n\t\x01/", R"("q\"\\\n\t\u0001/")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(DumpCompact(c.value), c.text);
  // EscapeHtml works on finished JSON text. None of <, > and & belongs to JSON's syntax, so only
  // the contents of strings change.
  EXPECT_EQ(EscapeHtml(R"({"a":"<&>"})"), R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(fmt::format("{}", json{{"k", 1}}), R"({"k":1})");
}

// Text from outside (a frame that does not parse, a device file in Latin-1) reaches the writers
// and the log forms: each gives valid UTF-8, a stray byte as U+FFFD, and none of them throws.
TEST(JsonWriter, OutsideTextThatIsNotUtf8BecomesValid) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the parse fails at that
  // byte and the error text has to describe it without carrying it along.
  auto bad = ParseMessage("{\"type\":\"Get\xE9\"");
  ASSERT_FALSE(bad);
  const std::string reason = bad.error().text();
  EXPECT_TRUE(json::accept(DumpCompact(json(reason)))) << reason;
  EXPECT_EQ(reason.find('\xE9'), std::string::npos) << "the raw byte is in the error text";
  EXPECT_NE(reason.find("\xEF\xBF\xBD"), std::string::npos) << reason;

  // The stray bytes sit in keys as well as in values, and at more than one depth, so a writer that
  // repairs only values would fail here.
  const json data = {{"lastDisConnectReason", reason},
                     {"cell", {{"networkName", "T\xE9lvanet"}}},
                     {"lat\xA0in", {{"pass\xFF", "\xFF"}}}};
  const Message notify = NewNotify("SN", MessageType::StatsNotify, data);
  for (const std::string& text : {ToJson(notify), ForLog(Record(notify)), DataForLog(data), DumpIndented(data, 2),
                                  fmt::format("{}", data)}) {
    // json::accept refuses invalid UTF-8, so this checks the encoding as well as the syntax.
    EXPECT_TRUE(json::accept(text)) << text;
  }
  auto back = ParseMessage(ToJson(notify));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back->Data)["cell"]["networkName"], "T\xEF\xBF\xBDlvanet");
}

TEST(JsonWriter, IndentedKeepsRecordOrderAndSortsMaps) {
  nlohmann::ordered_json record;
  // The inner object is a plain json, which has already sorted its keys when it is assigned, so a
  // precedes b. The outer ordered_json keeps insertion order, which leaves Second ahead of First.
  record["Second"] = json{{"b", "2"}, {"a", "1"}};
  record["First"] = nullptr;
  record["Empty"] = json::object();
  record["List"] = json::array({1, json::array()});
  // Empty objects and arrays stay on one line, even when nested inside an indented list.
  EXPECT_EQ(DumpIndented(record, 2),
            "{\n"
            "  \"Second\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"First\": null,\n"
            "  \"Empty\": {},\n"
            "  \"List\": [\n"
            "    1,\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(DumpCompact(record), R"({"Second":{"a":"1","b":"2"},"First":null,"Empty":{},"List":[1,[]]})");
}

}  // namespace
}  // namespace agent::msg
