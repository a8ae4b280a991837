/*
 * Tests the agent's Avro layer, from unpacking the schemas up to dispatching requests to handlers.
 * Messages are made with a builder, encoded to bytes, decoded again and read field by field
 * through a record reader; some tests compare the bytes with hand-written hex or with what a
 * Python peer reads and writes. The registry tests feed such messages to handlers and look at the
 * answers collected by an in-memory writer. The codecs are state shared by the whole process, so
 * the fixture clears and loads them before each of its tests and clears them afterwards. Tests
 * that need the codecs gone reset them in their own body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <regex>
#include <thread>

#include "avro/codec.hpp"
#include "avro/message.hpp"
#include "avro/registry.hpp"
#include "avro/schemas.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace agent::avro {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kGetFile = "com.vantrel.avro.GetFile";
constexpr std::string_view kGetFileResponse = "com.vantrel.avro.GetFileResponse";

// Going through unsigned char keeps bytes above 0x7f at two digits: 0xd0 gives "d0", where a
// signed char would be formatted as a negative number.
std::string Hex(std::string_view data) {
  std::string out;
  for (unsigned char c : data) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits per step and ignores a last odd character, so hex text that ends in a newline
// converts without trimming: "0251\n" gives the two bytes 02 51. Characters that are not hex
// digits make std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every test starts from the agent's own schemas, loaded as start-up loads them.
class AvroTest : public ::testing::Test {
 protected:
  // The reset comes first so that schemas registered by an earlier test cannot leak into this one.
  // If loading fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    ResetCodecsForTesting();
    ASSERT_TRUE(InitializeSchemas());
  }
  void TearDown() override { ResetCodecsForTesting(); }

  // Builds a request whose body sets only streamId, the one GetFile field that must be given
  // before the body can be encoded. The handlers below see it as a request from source to be
  // answered under id.
  static Message Request(std::string_view id, std::string_view source) {
    return NewMessageBuilder().SequenceID(id).SetSource(source).BodyFrom(kGetFile, {{"streamId", "s"}}).Build().value();
  }
};

TEST_F(AvroTest, AssetsUnpackAndNameTheirErrors) {
  auto names = StreamSchemaNames();
  // Sorted because the order in which the names are returned is not part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GetFile.avsc", "GetFileResponse.avsc", "TerminalData.avsc"}));
  const std::string message = Asset("Message.avsc").value();
  // The envelope schema is not among the stream schemas listed above, yet it can be fetched by
  // name. The unpacked text must equal the source file byte for byte.
  EXPECT_EQ(message, test::ReadText(AGENT_SOURCE_DIR "/src/avro/schemas/Message.avsc"));

  EXPECT_EQ(Asset("Nope.avsc").error().text(), "Asset Nope.avsc not found");
  // A backslash in the asked name appears as a forward slash in the error text.
  EXPECT_EQ(Asset("dir\\Nope.avsc").error().text(), "Asset dir/Nope.avsc not found");
  EXPECT_THAT(detail::Gunzip("x.avsc", "not gzip").error().text(), StartsWith("Read \"x.avsc\": "));
  // A stream cut short is an error, not a short text.
  std::string packed = platform::Run({.argv = {"/bin/gzip", "-c"}, .input = message}).out;
  // Half of the stream keeps a valid gzip header but loses the end of the data and the trailer
  // with checksum and length, so only a check for a finished stream can notice the loss.
  packed.resize(packed.size() / 2);
  EXPECT_THAT(detail::Gunzip("x.avsc", packed).error().text(), StartsWith("Read \"x.avsc\": "));
}

// The C++ values and the wire indexes are two separate numberings: PARTIAL is 3 here but symbol 1
// in the encoded envelope. Conversion has to go by symbol name; casting the enum to or from a wire
// index would turn one state into another.
TEST_F(AvroTest, SequenceStateValuesDifferFromTheWireOrder) {
  struct Case {
    SequenceState state;
    int32_t value;
    std::string_view symbol;
  };
  for (const Case& c : {Case{SequenceState::NONE, 0, "NONE"}, Case{SequenceState::COMPLETED_SUCCESS, 1, "COMPLETED_SUCCESS"},
                        Case{SequenceState::COMPLETED_FAILED, 2, "COMPLETED_FAILED"}, Case{SequenceState::PARTIAL, 3, "PARTIAL"}}) {
    EXPECT_EQ(static_cast<int32_t>(c.state), c.value);
    EXPECT_EQ(ToString(c.state), c.symbol);
    EXPECT_EQ(SequenceStateFromSymbol(c.symbol), c.state);
    EXPECT_EQ(SequenceStateToJson(c.state), fmt::format("\"{}\"", c.symbol));
    EXPECT_EQ(SequenceStateFromJson(SequenceStateToJson(c.state)).value(), c.state);
  }
  // An unknown symbol becomes NONE without an error, in plain text and in JSON alike. Only JSON
  // that is not a string is an error, and the error quotes the JSON it was given.
  EXPECT_EQ(SequenceStateFromSymbol("BOGUS"), SequenceState::NONE);
  EXPECT_EQ(SequenceStateFromJson("\"BOGUS\"").value(), SequenceState::NONE);
  EXPECT_EQ(SequenceStateFromJson("3").error().text(), "type should be a string; got 3");
  EXPECT_EQ(SequenceStateFromJson("{\"a\":1}").error().text(), "type should be a string; got {\"a\":1}");
}

TEST_F(AvroTest, EnvelopeWireFormat) {
  // Lengths, enum indexes and union branches are all zig-zag varints, so 1 is written as 02:
  // "025102" is length 1, the letter Q, symbol 1. The timeout 1000 becomes 2000 by zig-zag, which
  // is 15 * 128 + 80; the low seven bits with the continuation bit give d0 and the rest gives 0f.
  // The four closing 00 bytes are the null branches of the remaining fields.
  const std::string bytes =
      NewMessageBuilder().SequenceID("Q").Partial().Destination("S").TimeoutInMilli(1000).BuildBytes().value();
  // "Q"; PARTIAL is symbol 1 on the wire; source null; destination branch 1 "S"; timeout branch 1
  // long 1000 (zig-zag d0 0f); the rest null.
  EXPECT_EQ(Hex(bytes), "025102" "00" "020253" "02d00f" "00" "00" "00" "00");
  const Message m = NewMessage(bytes).value();
  EXPECT_EQ(m.State(), SequenceState::PARTIAL);
  EXPECT_TRUE(m.IsPartial());
  EXPECT_EQ(m.SequenceId(), "Q");
  EXPECT_EQ(m.Destination(), "S");
  // A null source reads as an empty string, so the accessor alone cannot tell null from "".
  EXPECT_EQ(m.Source(), "");
  EXPECT_EQ(m.TimeoutInMilli(), 1000);
  // Body() has two layers: the outer result says whether decoding worked, the inner optional
  // whether there is a body. No body is a success holding nullopt.
  EXPECT_EQ(m.Body().value(), std::nullopt);
  // Encoding the decoded message again must give the same bytes, so decoding loses nothing.
  EXPECT_EQ(m.ToBytes().value(), bytes);
}

TEST_F(AvroTest, ResponsesAndFailures) {
  const Message request = Request("Q", "S");
  // The response takes over the request's sequence id and turns its source "S" into the
  // destination, while "D" becomes the new source. The state is COMPLETED_SUCCESS without being
  // set.
  const Message response = NewResponse("D", request).Build().value();
  EXPECT_EQ(response.SequenceId(), "Q");
  EXPECT_EQ(response.Source(), "D");
  EXPECT_EQ(response.Destination(), "S");
  EXPECT_EQ(response.State(), SequenceState::COMPLETED_SUCCESS);

  // An empty code or description passed to Failed leaves that field null instead of storing "".
  // The raw record is examined for this, since null and an empty string can look the same through
  // an accessor.
  const Message failed = NewMessageBuilder().Failed("", "went wrong").Build().value();
  EXPECT_EQ(failed.State(), SequenceState::COMPLETED_FAILED);
  EXPECT_TRUE(failed.record().Get("errorCode")->IsNull());
  EXPECT_EQ(failed.ErrorDesc(), "went wrong");
  const Message both = NewMessageBuilder().Failed("C", "").Build().value();
  EXPECT_EQ(both.ErrorCode(), "C");
  EXPECT_TRUE(both.record().Get("errorDescription")->IsNull());
}

TEST_F(AvroTest, SequenceIdIsAFreshUuidUnlessGiven) {
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b, which carry the variant bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = NewMessageBuilder().Build()->SequenceId();
  const std::string b = NewMessageBuilder().Build()->SequenceId();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  // Guards against an id that is generated once and then reused for later messages.
  EXPECT_NE(a, b);
  EXPECT_EQ(NewMessageBuilder().SequenceID("mine").Build()->SequenceId(), "mine");
}

// Setters do not report errors; the builder keeps them and Build returns them together. The
// nesting of the texts shows the layer: the inner "1 errors" comes from the record builder for the
// body, the outer one from the message builder. The missing streamId has no inner list because the
// record itself can be built and the fault shows only when it is encoded.
TEST_F(AvroTest, BuildErrorsAccumulate) {
  struct Case {
    std::string_view type;
    Hash fields;
    std::string error;
  };
  const Case cases[] = {
      {kGetFile, {{"streamId", "s"}, {"bogus", "x"}}, "Errors in building message: 1 errors: [1 errors: [unknown field bogus]]"},
      {kGetFile, {{"streamId", int32_t{5}}}, "Errors in building message: 1 errors: [1 errors: [value for string must be a string]]"},
      {kGetFile, {{"streamId", "s"}, {"target", "NOPE"}},
       "Errors in building message: 1 errors: [1 errors: [unknown symbol NOPE of enum com.vantrel.avro.TargetFileType]]"},
      {"com.example.Missing", {}, "Errors in building message: 1 errors: [1 errors: [Schema not found for com.example.Missing]]"},
      // A required field left without a value cannot be encoded.
      {kGetFile, {}, "Errors in building message: 1 errors: [field streamId has no value]"},
  };
  for (const Case& c : cases) {
    auto built = NewMessageBuilder().BodyFrom(c.type, c.fields).Build();
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().text(), c.error);
  }
  // The record builder used directly gives a single layer. Both unknown fields are listed in the
  // order in which they were set, so the first error does not stop the collecting.
  const auto two = NewRecordBuilder(kGetFile).Set("a", "x").Set("b", "y").Build();
  EXPECT_EQ(two.error().text(), "2 errors: [unknown field a unknown field b]");
}

TEST_F(AvroTest, BodyRoundTripAndDefaults) {
  Bytes part(4096);
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values, so zero bytes and bytes above
  // 0x7f are covered by the round trip.
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<uint8_t>(i * 7);
  const Message m = NewMessageBuilder()
                        .SequenceID("Q")
                        .BodyFrom(kGetFileResponse, {{"streamId", "s-1"}, {"filePart", part}, {"progress", int32_t{42}}})
                        .Build()
                        .value();
  EXPECT_EQ(m.Type(), kGetFileResponse);
  const Message read = NewMessage(m.ToBytes().value()).value();
  // The first value() unpacks the decoding result and the second the optional body.
  const Record body = read.Body().value().value();
  RecordReader r(body);
  EXPECT_EQ(r.GetString("streamId"), "s-1");
  EXPECT_EQ(r.GetByteArray("filePart"), part);
  EXPECT_EQ(r.GetInt32("progress"), 42);
  EXPECT_EQ(r.GetInt("progress"), 42);
  // The error field was not set. It reads as "" and is not counted as a reader error, as the check
  // on HasErrors below confirms.
  EXPECT_EQ(r.GetString("error"), "");
  EXPECT_FALSE(r.HasErrors());

  // The schema's defaults are in a new record; fields without one hold no value.
  const Record get_file = NewRecordBuilder(kGetFile).Build().value();
  RecordReader d(get_file);
  // "NULL" is here a symbol of the enum, supplied as the schema's default. It is not a missing
  // value, unlike path two lines further on.
  EXPECT_EQ(d.GetEnumValue("target"), "NULL");
  // The fallback passed is true, so a false result can only come from the default in the schema.
  EXPECT_FALSE(d.GetBool("archived", true));
  EXPECT_TRUE(d.Get("path").IsNull());
  // streamId has no default, and building the record succeeds all the same. Only encoding such a
  // record fails, as BuildErrorsAccumulate shows.
  EXPECT_TRUE(d.Get("streamId").IsNull());
}

TEST_F(AvroTest, BodyFailures) {
  const Message no_codec = NewMessageBuilder().Build().value();
  // The record is changed by hand because the message builder would refuse an unknown type and
  // could not produce a damaged body.
  Record record = no_codec.record();
  ASSERT_TRUE(record.Set("type", "com.example.Missing"));
  // The bytes form a whole string, length 1 and "s", so the failure that follows is due to the
  // type and not to the body.
  ASSERT_TRUE(record.Set("body", Value::FromBytes("\x02s")));
  EXPECT_EQ(Message(record).Body().error().text(), "Unknown type com.example.Missing: ");
  // A body cut short.
  ASSERT_TRUE(record.Set("type", std::string(kGetFile)));
  // 08 is the zig-zag form of 4, so the body announces a string of four bytes while only one
  // follows.
  ASSERT_TRUE(record.Set("body", Value::FromBytes("\x08s")));
  EXPECT_FALSE(Message(record).Body());
}

TEST_F(AvroTest, TextForm) {
  const Message m = NewMessageBuilder()
                        .SequenceID("Q")
                        .Destination("S")
                        .SetSource("D")
                        .BodyFrom(kGetFileResponse, {{"streamId", "s"}})
                        .Failed("C", "bad")
                        .Build()
                        .value();
  // The body is shown only by its size. The 5 bytes are two for the string "s", its length and its
  // letter, and one for each of the three fields left unset.
  EXPECT_EQ(m.String(),
            "{sequenceId: Q, sequenceState: COMPLETED_FAILED, destination: S, source: D, "
            "type: com.vantrel.avro.GetFileResponse, body: [\"5 bytes\"]errorCode: C, errorDesc: bad, }");
  // Fields without a value are left out of the text, while sequenceState is shown even as NONE.
  EXPECT_EQ(fmt::format("{}", NewMessageBuilder().SequenceID("Q").Build().value()), "{sequenceId: Q, sequenceState: NONE, }");
}

TEST_F(AvroTest, ReferencesResolveByQuotedFullName) {
  const std::string outer = R"({"type": "record", "namespace": "com.example", "name": "Outer",
    "fields": [{"name": "inner", "type": "com.vantrel.avro.GetFile"},
               {"name": "flag", "type": ["null", "boolean"], "default": null},
               {"name": "tags", "type": {"type": "array", "items": "string"}},
               {"name": "labels", "type": {"type": "map", "values": "string"}},
               {"name": "items", "type": {"type": "array", "items": "com.example.Item"}}]})";
  const std::string item = R"({"type": "record", "namespace": "com.example", "name": "Item",
    "fields": [{"name": "n", "type": "int", "default": 7}]})";
  std::vector<std::string> texts;
  for (const auto& name : StreamSchemaNames()) texts.push_back(Asset(name).value());
  // Outer goes in before the Item it refers to, so resolving the reference must not depend on the
  // order of the list. Outer also names GetFile, whose schema is therefore part of the same list.
  texts.push_back(outer);
  texts.push_back(item);
  ASSERT_TRUE(Initialize(texts));

  const Record inner = NewRecordBuilder(kGetFile).Set("streamId", "x").Set("path", "/etc/hosts").Build().value();
  // Nothing is set here, so that n has to come from the default 7. The check on items[0] below
  // sees it again after encoding and decoding.
  const Record item_record = NewRecordBuilder("com.example.Item").Build().value();
  const Record record = NewRecordBuilder("com.example.Outer")
                            .Set("inner", inner)
                            .Set("tags", Value::Array{"a", "b"})
                            .Set("labels", Value::Map{{"k", "v"}})
                            .Set("items", Value::Array{item_record, item_record})
                            .Build()
                            .value();
  // The name is passed in because the encoded record does not carry its type. The decoder has to
  // be given the schema with which the bytes were written.
  const Record back = DecodeRecord("com.example.Outer", RecordToBytes(record).value()).value();
  EXPECT_EQ(back, record);

  RecordReader r(back);
  EXPECT_EQ(RecordReader(r.GetRecord("inner").value()).GetString("path"), "/etc/hosts");
  EXPECT_EQ(r.GetSliceOfString("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.GetMapOfString("labels"), (std::map<std::string, std::string>{{"k", "v"}}));
  const auto items = r.GetSliceOfRecords("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(RecordReader(items[0]).GetInt32("n"), 7);
  EXPECT_EQ(r.GetRecord("flag"), std::nullopt);  // not a record: none, and nothing listed
  EXPECT_FALSE(r.HasErrors());

  // GetBool: no value gives the default without listing; a missing field gives it and lists.
  EXPECT_TRUE(r.GetBool("flag", true));
  EXPECT_FALSE(r.HasErrors());
  EXPECT_FALSE(r.Errors());
  EXPECT_TRUE(r.GetBool("nope", true));
  EXPECT_TRUE(r.HasErrors());
  // The reader goes on after an error and collects it. Callers can thus read a series of fields
  // first and ask once at the end whether something went wrong.
  EXPECT_EQ(r.Errors()->text(), "Decoding errors: [unknown field nope]");
  EXPECT_TRUE(r.Has("flag"));
  EXPECT_FALSE(r.Has("nope"));
  EXPECT_TRUE(r.GetSliceOfRecords("tags").empty());  // elements that are not records
}

TEST_F(AvroTest, InitializeRefusesSchemasWithoutAName) {
  // The four texts fail in different ways: not JSON, JSON that is no object, an object without a
  // namespace, and a name that is not a string.
  for (const std::string text : {"not json", "[1]", R"({"name": "X"})", R"({"namespace": "a", "name": 5})"}) {
    EXPECT_THAT(Initialize({text}).error().text(), StartsWith("Failed to unmarshall JSON Avro schema: ")) << text;
  }
  // This schema has a proper name and namespace. It is refused for its field type, which is
  // neither an Avro primitive nor a schema in the list.
  EXPECT_FALSE(Initialize({R"({"namespace": "a", "name": "B", "type": "record", "fields": [{"name": "x", "type": "nope"}]})"}));
}

TEST_F(AvroTest, WithoutTheEnvelopeEverythingFailsCleanly) {
  // Undoes the loading done by SetUp, so neither the envelope nor the body types have a codec. The
  // build error is both returned and logged.
  ResetCodecsForTesting();
  test::LogCapture log;
  EXPECT_EQ(NewMessageBuilder().SequenceID("Q").Build().error().text(),
            "Errors in building message: 1 errors: [No Codec for: com.quorlin.avro.Message]");
  EXPECT_THAT(log.Text(), HasSubstr("ERROR - No Codec for: com.quorlin.avro.Message"));
  EXPECT_FALSE(NewMessage("\x02Q"));
  EXPECT_FALSE(NewRecordBuilder(kGetFile).Build());
}

TEST_F(AvroTest, HostileEnvelopesAreRefused) {
  // Texts with zero bytes are given an explicit length, since a plain literal would end at the
  // first zero. The numbers follow from zig-zag: 0e is index 7 although the enum has four symbols,
  // 04 is branch 2 where only 0 and 1 exist, and 01 is the length -1. The two huge lengths
  // announce far more data than follows, and decoding has to end in an error there as well.
  const std::string cases[] = {
      "",                                                  // nothing
      "\x02",                                              // id cut short
      std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\x7f", 9),  // an id of 2^62 bytes
      std::string("\x02Q\x0e", 3),                         // enum index 7
      std::string("\x02Q\x00\x04", 4),                     // union branch 2
      std::string("\x02Q\x00\x00\x00\x00\x00\x00\x00\x02\xfe\xff\xff\xff\x0f", 15),  // a body of 2 GiB
      std::string("\x01", 1),                              // negative length
  };
  for (const std::string& data : cases) EXPECT_FALSE(NewMessage(data)) << Hex(data);
}

TEST_F(AvroTest, EncodingFromManyThreads) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 100; ++i) {
        // The id is unique to thread and round and is also put into the body, so data mixed up
        // between threads would show as a mismatch.
        const std::string id = fmt::format("{}-{}", t, i);
        auto bytes = NewMessageBuilder().SequenceID(id).BodyFrom(kGetFileResponse, {{"streamId", id}}).BuildBytes();
        // A failed round is merely not counted, which leaves the total below the 4 * 100 expected
        // after the join.
        if (!bytes) continue;
        auto back = NewMessage(*bytes);
        if (back && back->SequenceId() == id && RecordReader(back->Body().value().value()).GetString("streamId") == id) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 400);
}

// python3-avro reads what the agent writes, and the agent reads what python3-avro writes.
TEST_F(AvroTest, AnIndependentImplementationAgrees) {
  if (!platform::Run({.argv = {"/usr/bin/python3", "-c", "import avro"}}).status) {
    GTEST_SKIP() << "python3-avro is not installed (apt-get install python3-avro)";
  }
  // The zero byte, the 0xff byte and the negative progress are values on which two implementations
  // would differ if one mishandled binary data or signs.
  const Message request = NewMessageBuilder()
                              .SequenceID("Q-1")
                              .SetSource("SN123")
                              .Partial()
                              .BodyFrom(kGetFileResponse, {{"streamId", "s-1"}, {"filePart", Bytes{0, 1, 0xff}}, {"progress", int32_t{-3}}})
                              .Build()
                              .value();
  // The script gets the schema directory as its argument and the envelope as hex on standard
  // input. Its output starts with a line of JSON telling what it read, followed by its own reply
  // in hex.
  const auto run = platform::Run({.argv = {"/usr/bin/python3", AGENT_SOURCE_DIR "/tests/unit/data/avro_peer.py",
                                           AGENT_SOURCE_DIR "/src/avro/schemas"},
                                  .input = Hex(request.ToBytes().value())});
  ASSERT_TRUE(run.status) << run.err;
  const auto newline = run.out.find('\n');
  // The JSON lists the keys alphabetically and not in schema order, and shows filePart as hex.
  EXPECT_EQ(run.out.substr(0, newline),
            R"({"body": {"error": null, "filePart": "0001ff", "progress": -3, "streamId": "s-1"}, "destination": null, )"
            R"("errorCode": null, "errorDescription": null, "sequenceId": "Q-1", "sequenceState": "PARTIAL", )"
            R"("source": "SN123", "timeoutInMilli": null, "type": "com.vantrel.avro.GetFileResponse"})");

  // What follows the first newline is the reply. Unhex drops the final newline if there is one.
  const Message reply = NewMessage(Unhex(run.out.substr(newline + 1))).value();
  EXPECT_EQ(reply.SequenceId(), "Q-1");
  EXPECT_EQ(reply.Destination(), "SN123");
  EXPECT_EQ(reply.TimeoutInMilli(), 60000);
  RecordReader body(reply.Body().value().value());
  EXPECT_EQ(body.GetString("streamId"), "s-1");
  EXPECT_EQ(body.GetEnumValue("target"), "GATEWAY_LOGS");
  EXPECT_TRUE(body.GetBool("archived", false));
  EXPECT_FALSE(body.GetBool("compressed", true));
  EXPECT_EQ(body.GetString("path"), "");
  EXPECT_FALSE(body.HasErrors());
}

// ---- Registry and message context

class Writer : public MessageWriter {
 public:
  // Keeps the messages in the order they were sent. With fail set it returns an error and records
  // nothing, which stands for a broken link.
  Result<void> Write(const Message& message) override {
    if (fail) return Fail("link down");
    written.push_back(message);
    return {};
  }
  std::vector<Message> written;
  bool fail = false;
};

class Reader : public MessageReader {
 public:
  // Hands out the queued items from the front. An item may itself be a failure, so a test can
  // place read errors between messages; an empty queue reports the end of input.
  Result<Message> Read() override {
    if (items.empty()) return Fail(EndOfInput());
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
  std::deque<Result<Message>> items;
};

using RegistryTest = AvroTest;

TEST_F(RegistryTest, AnswersCarryTheRequestsCorrelation) {
  Writer writer;
  auto registry = NewRegistry("D");
  // One handler answers four times, and the recorded messages are checked by position: partial,
  // full, empty, and a ready-made record.
  registry->RegisterHandler(std::string(kGetFile), [](MessageContext& c) {
    EXPECT_EQ(c.BodyReader()->GetString("streamId"), "s");
    EXPECT_TRUE(c.SendPartialResponse(kGetFileResponse, {{"streamId", "s"}, {"progress", int32_t{50}}}));
    EXPECT_TRUE(c.SendResponse(kGetFileResponse, {{"streamId", "s"}}));
    EXPECT_TRUE(c.SendEmptyResponse());
    EXPECT_TRUE(c.SendRecord(kGetFileResponse, NewRecordBuilder(kGetFileResponse).Set("streamId", "r").Build().value()));
  });
  ASSERT_TRUE(registry->HandleRequest(Request("Q", "S"), writer));
  ASSERT_EQ(writer.written.size(), 4u);
  const Message& partial = writer.written[0];
  EXPECT_EQ(partial.State(), SequenceState::PARTIAL);
  EXPECT_EQ(partial.SequenceId(), "Q");
  EXPECT_EQ(partial.Source(), "D");
  // A partial answer carries no destination, unlike the three final answers below, which go back
  // to the request's source.
  EXPECT_EQ(partial.Destination(), "");
  EXPECT_EQ(RecordReader(partial.Body()->value()).GetInt32("progress"), 50);
  for (size_t i = 1; i < 4; ++i) {
    const Message& m = writer.written[i];
    EXPECT_EQ(m.State(), SequenceState::COMPLETED_SUCCESS) << i;
    EXPECT_EQ(m.SequenceId(), "Q") << i;
    EXPECT_EQ(m.Source(), "D") << i;
    EXPECT_EQ(m.Destination(), "S") << i;
  }
  // The empty response still has its state and addressing but neither a type nor a body.
  EXPECT_EQ(writer.written[2].Type(), "");
  EXPECT_EQ(writer.written[2].Body().value(), std::nullopt);
  EXPECT_EQ(RecordReader(writer.written[3].Body()->value()).GetString("streamId"), "r");
}

// The zig-zag varint at its byte boundaries and both ends of the range.
TEST(AvroDirect, AppendLong) {
  // Zig-zag maps 0, -1, 1, -2 to 0, 1, 2, 3, so 63 becomes 126 and fits in the one byte 7e, while
  // 64 becomes 128 and needs 80 01. INT64_MIN maps to 64 one-bits, which take nine groups of seven
  // bits and a tenth byte of 01.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "00"},   {-1, "01"},   {1, "02"},     {63, "7e"}, {-64, "7f"},
      {64, "8001"}, {-65, "8101"}, {8191, "fe7f"}, {8192, "808001"},
      {INT64_MAX, "feffffffffffffffff01"}, {INT64_MIN, "ffffffffffffffffff01"},
  };
  for (const auto& [value, hex] : cases) {
    // The text already in the string must survive, as the function appends and does not overwrite.
    std::string out = "x";
    AppendLong(out, value);
    EXPECT_EQ(out, "x" + Unhex(hex)) << value;
  }
}

// A partial answer encoded directly is byte for byte the generic builder's, with lengths on both
// sides of the varint's one-byte limit (63) and far past it; through a context it is the answer
// SendPartialResponse gives; with no request it gets a fresh sequence id, and with no codec it
// fails as the builder does.
TEST_F(RegistryTest, DirectPartialEncodingMatchesTheBuilder) {
  struct Case {
    std::string id, source, stream;
    Bytes part;
  };
  // Lengths of 63 and 64 lie on either side of the step from one to two length bytes. A part of
  // 300000 bytes becomes 600000 by zig-zag and needs three. The last case also has an empty id,
  // source and stream.
  const std::vector<Case> cases = {
      {"Q", "D", "s", {}},
      {std::string(63, 'q'), std::string(64, 'd'), "stream-1", Bytes(4096, 'x')},
      {"", "", "", Bytes(300000, 0xff)},
  };
  for (const Case& c : cases) {
    const Hash fields = {{"streamId", c.stream}, {"filePart", c.part}};
    const std::string expected =
        NewMessageBuilder().Partial().BodyFrom(kGetFileResponse, fields).SetSource(c.source).SequenceID(c.id).BuildBytes().value();
    // EncodePartial takes a body that is already encoded and only puts the envelope around it, so
    // the body is made separately here.
    const std::string body = RecordToBytes(NewRecordBuilder(kGetFileResponse).SetAll(fields).Build().value()).value();
    EXPECT_EQ(EncodePartial(c.id, c.source, kGetFileResponse, body).value(), expected) << c.id.size();

    Writer writer;
    auto context = NewMessageContext(c.source, Request(c.id, "S"), std::nullopt, writer);
    ASSERT_TRUE(context->SendPartialResponse(kGetFileResponse, fields));
    // The same body in pieces.
    const std::string_view pieces[] = {std::string_view(body).substr(0, 1), std::string_view(body).substr(1)};
    // The split after the first byte separates the string's length from what follows it. Pieces
    // have to be joined under one common body length, whatever their borders.
    ASSERT_TRUE(context->SendPartialEncoded(kGetFileResponse, pieces));
    ASSERT_EQ(writer.written.size(), 2u);
    EXPECT_EQ(writer.written[1].ToBytes().value(), writer.written[0].ToBytes().value());
  }

  // With nullopt as id a UUID of 36 characters is made. The empty body passes because it is not
  // checked against its schema when the envelope is encoded.
  const Message fresh = NewMessage(EncodePartial(std::nullopt, "D", kGetFileResponse, "").value()).value();
  EXPECT_EQ(fresh.SequenceId().size(), 36u);
  EXPECT_EQ(fresh.State(), SequenceState::PARTIAL);
  EXPECT_THAT(EncodePartial("Q", "D", "com.vantrel.avro.Nothing", "").error().text(),
              HasSubstr("1 errors: [Unable to find Codec for com.vantrel.avro.Nothing]"));
  // Comes last because everything above needs the codecs.
  ResetCodecsForTesting();
  EXPECT_THAT(EncodePartial("Q", "D", kGetFileResponse, "").error().text(),
              HasSubstr("Errors in building message: 1 errors: [No Codec for: com.quorlin.avro.Message]"));
}

TEST_F(RegistryTest, ErrorAnswers) {
  Writer writer;
  // Without a request there is no id to repeat and nobody to address: the answers get a fresh
  // sequence id and an empty destination.
  auto without_request = NewMessageContext("D", std::nullopt, std::nullopt, writer);
  EXPECT_EQ(without_request->BodyReader(), std::nullopt);
  without_request->SendError("Code", "text");
  without_request->SendProcessingError(Error("boom"));
  ASSERT_EQ(writer.written.size(), 2u);
  const Message& e = writer.written[0];
  EXPECT_EQ(e.State(), SequenceState::COMPLETED_FAILED);
  EXPECT_EQ(e.ErrorCode(), "Code");
  EXPECT_EQ(e.ErrorDesc(), "text");
  EXPECT_EQ(e.Source(), "D");
  EXPECT_EQ(e.Destination(), "");
  EXPECT_EQ(e.SequenceId().size(), 36u);
  EXPECT_EQ(writer.written[1].ErrorCode(), "ProcessingError");

  writer.written.clear();
  auto context = NewMessageContext("D", Request("Q", "S"), std::nullopt, writer);
  context->SendDecodingError(Error("bad"));
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0].ErrorCode(), "DecodingError");
  EXPECT_EQ(writer.written[0].SequenceId(), "Q");
  EXPECT_EQ(writer.written[0].Destination(), "S");

  // A body that cannot be built: SendResponse answers with an encoding error and returns the
  // failure; SendPartialResponse sends nothing.
  writer.written.clear();
  EXPECT_FALSE(context->SendPartialResponse(kGetFileResponse, {{"nope", "x"}}));
  EXPECT_TRUE(writer.written.empty());
  auto sent = context->SendResponse(kGetFileResponse, {{"nope", "x"}});
  ASSERT_FALSE(sent);
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0].ErrorCode(), "EncodingError");
  // The peer is told the same text that the caller gets back.
  EXPECT_EQ(writer.written[0].ErrorDesc(), sent.error().text());

  // From here on the link fails. The returned error names the message that could not be written,
  // so it can be found by its sequence id.
  writer.fail = true;
  EXPECT_THAT(context->SendResponse(kGetFileResponse, {{"streamId", "s"}}).error().text(),
              StartsWith("failed to write response to {sequenceId: Q,"));
  EXPECT_THAT(context->SendEmptyResponse().error().text(), StartsWith("Failed to write response to {sequenceId: Q,"));
}

TEST_F(RegistryTest, UnknownAndUndecodableRequests) {
  Writer writer;
  auto registry = NewRegistry("D");
  {
    test::LogCapture log;
    // A request without a handler is not a failure of HandleRequest. It is logged in a single line
    // and gets no answer.
    ASSERT_TRUE(registry->HandleRequest(Request("Q", "S"), writer));
    EXPECT_TRUE(writer.written.empty());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Error: No registered handler for message: {sequenceId: Q,"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }

  // Only the type is changed, so the body cannot be decoded. This is answered with DecodingError
  // even though no handler has been registered.
  Record record = Request("Q", "S").record();
  ASSERT_TRUE(record.Set("type", "com.example.Missing"));
  ASSERT_TRUE(registry->HandleRequest(Message(record), writer));
  ASSERT_EQ(writer.written.size(), 1u);
  const Message& answer = writer.written[0];
  EXPECT_EQ(answer.State(), SequenceState::COMPLETED_FAILED);
  EXPECT_EQ(answer.ErrorCode(), "DecodingError");
  EXPECT_THAT(answer.ErrorDesc(), StartsWith("Unable to extract message com.example.Missing: "));
  EXPECT_EQ(answer.SequenceId(), "Q");
  EXPECT_EQ(answer.Destination(), "S");

  // With a handler for unknown types in place, the same GetFile request as above reaches that
  // handler.
  int unknown = 0;
  registry->RegisterUnknownTypeHandler([&unknown](MessageContext&) { ++unknown; });
  ASSERT_TRUE(registry->HandleRequest(Request("Q", "S"), writer));
  EXPECT_EQ(unknown, 1);
}

TEST_F(RegistryTest, StreamEndsAtTheEndOfInput) {
  Writer writer;
  auto registry = NewRegistry("D");
  std::vector<std::string> seen;
  registry->RegisterHandler(std::string(kGetFile), [&seen](MessageContext& c) { seen.push_back("old"); (void)c; });
  // Registering a type again replaces its handler. Were the first one still called, "old" would
  // appear in seen.
  registry->RegisterHandler(std::string(kGetFile), [&seen](MessageContext& c) { seen.push_back(c.Request()->SequenceId()); });
  registry->SetSource("D2");
  Reader reader;
  reader.items.push_back(Request("1", "S"));
  reader.items.push_back(Fail("garbled"));
  reader.items.push_back(Request("2", "S"));
  // The garbled read between the two requests is passed over. The end of the input comes back as
  // an error, which IsEndOfInput tells apart from real failures.
  auto end = registry->HandleRequestStream(reader, writer);
  EXPECT_TRUE(IsEndOfInput(end.error()));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  // A reader that keeps failing otherwise ends the loop too.
  for (int i = 0; i < 100; ++i) reader.items.push_back(Fail("garbled"));
  EXPECT_EQ(registry->HandleRequestStream(reader, writer).error().text(), "garbled");
  // Counts what is left in the queue: the loop must have stopped after exactly kMaxReadFailures
  // failed reads.
  EXPECT_EQ(reader.items.size(), 100u - Registry::kMaxReadFailures);
}

TEST_F(RegistryTest, RegistrationWhileHandling) {
  auto registry = NewRegistry("D");
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    // Registers the same eight names over and over until told to stop, so the handler table is
    // being changed while requests are looked up in it.
    for (int i = 0; !stop; ++i) registry->RegisterHandler(fmt::format("com.example.T{}", i % 8), [](MessageContext&) {});
  });
  Writer writer;
  int handled = 0;
  registry->RegisterHandler(std::string(kGetFile), [&handled](MessageContext&) { ++handled; });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(registry->HandleRequest(Request("Q", "S"), writer));
  stop = true;
  registrar.join();
  EXPECT_EQ(handled, 200);
}

}  // namespace
}  // namespace agent::avro
