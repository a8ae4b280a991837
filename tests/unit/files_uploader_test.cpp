// The file uploader against a TLS WebSocket server in the test process: sessions opened and
// closed over management requests, GetFile requests answered in correlated parts, the session
// timers and the write deadline (shrunk), and the session's task that ends with its connection.
#include <gtest/gtest.h>

#include <string>

#include "avro/codec.hpp"
#include "avro/message.hpp"
#include "avro/schemas.hpp"
#include "files/uploader.hpp"
#include "net/tls.hpp"
#include "platform/io_loop.hpp"
#include "test_support.hpp"
#include "ws_fixture.hpp"

namespace agent::files {
namespace {

using namespace std::chrono_literals;

// Runs the file uploader against a TLS WebSocket server in the same process and checks both of its
// sides. Management requests are passed straight to the uploader and their replies come back
// through `send_`, while GetFile requests and file parts travel over the session the server
// accepts. A session test calls Make first, then Open, which takes the reply before it accepts the
// connection. The session's task is watched by counting threads named "files": zero means it has
// ended. The last two tests need no server and check the encoding of a part and the session URL.
constexpr char kSerial[] = "SN-FILES";

class UploaderTest : public ::testing::Test {
 protected:
  // The schemas are set up before GetFile builds any Avro message, and the loop runs before an
  // uploader is made on it. The system carries kSerial, which the answers must show as their
  // source.
  void SetUp() override {
    ASSERT_TRUE(avro::InitializeSchemas());
    ASSERT_TRUE(loop_.Start());
    system_ = sys::NewSystem(kSerial, "", 0, 0, 30);
  }
  // The uploader is stopped while the loop it was given still runs. The pointer is null if a test
  // ended before Make.
  void TearDown() override {
    if (uploader_) uploader_->Stop();
    loop_.Stop();
  }

  // The server comes first because the uploader needs its URL and CA certificate. Timings a test
  // leaves out keep their defaults.
  void Make(UploaderTiming timing, test::WsServer::Options options = {}) {
    server_ = std::make_unique<test::WsServer>(options);
    uploader_ = NewFileUploader(server_->Url(), net::MakeTlsConfig(server_->CaPem(), false), *system_, send_, loop_,
                                logs_, timing);
  }

  msg::Message Request(msg::MessageType type, nlohmann::json data) {
    return {.RequestId = "r1", .DeviceId = kSerial, .Type = type, .Data = std::move(data)};
  }
  msg::Message Reply() {
    auto record = send_.recv();
    EXPECT_TRUE(record);
    return record ? std::get<msg::Message>(*record) : msg::Message{};
  }

  // Opens the session `stream_id`; gives the server's side of its connection.
  std::shared_ptr<test::WsServer::Session> Open(const std::string& stream_id) {
    uploader_->OpenSession(Request(msg::MessageType::OpenFileStreamSession, {{"streamId", stream_id}}));
    msg::Message reply = Reply();
    EXPECT_EQ(reply.Type, msg::MessageType::OpenFileStreamSessionResponse);
    EXPECT_EQ(reply.State, msg::MessageState::Completed) << (reply.Data ? reply.Data->dump() : "");
    return server_->Accept();
  }

  // The stream id is "s1" whatever session the request is sent on. The timer test sends it on
  // session "s2" and is answered all the same.
  static std::string GetFile(const std::string& path) {
    auto bytes = avro::NewMessageBuilder()
                     .SequenceID("q1")
                     .SetSource("service")
                     .BodyFrom("com.vantrel.avro.GetFile",
                               {{"streamId", "s1"}, {"target", avro::Value::Enum("NULL")}, {"path", path}})
                     .BuildBytes();
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
  }

  test::TempDir dir_{"uploader"};
  platform::IoLoop loop_;
  std::unique_ptr<sys::System> system_;
  // The buffer lets a reply wait here until Reply takes it, so an uploader call that replies
  // before returning does not block the test's only thread.
  util::Chan<msg::Record> send_{8};
  LogFiles logs_;
  std::unique_ptr<test::WsServer> server_;
  std::unique_ptr<FileUploader> uploader_;
};

TEST_F(UploaderTest, AGetFileIsAnsweredInCorrelatedPartsAndACloseEndsTheSession) {
  Make({});
  std::string data(10000, 'x');
  // The pattern repeats every 23 bytes, which does not divide 4096: the second part starts with
  // 'c' and the third with 'e', so swapped parts would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  test::WriteText(dir_ / "data", data);
  auto session = Open("s1");
  ASSERT_TRUE(session);
  EXPECT_EQ(test::Threads("files"), 1u);
  ASSERT_TRUE(session->Send(GetFile((dir_ / "data").string()), true));

  std::vector<size_t> sizes;
  std::string got;
  for (int i = 0; i < 4; ++i) {
    auto message = session->Receive();
    ASSERT_TRUE(message && message->binary);
    auto answer = avro::NewMessage(message->data);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->SequenceId(), "q1");
    EXPECT_EQ(answer->Source(), kSerial);
    auto body = answer->Body();
    ASSERT_TRUE(body && *body);
    avro::RecordReader reader(**body);
    const auto part = reader.GetByteArray("filePart");
    sizes.push_back(part.size());
    got.append(part.begin(), part.end());
    // The end is marked by an answer of its own with an empty part. Only that one has a
    // destination, "service", which is the source named in the request.
    EXPECT_EQ(answer->State(), i < 3 ? avro::SequenceState::PARTIAL : avro::SequenceState::COMPLETED_SUCCESS);
    EXPECT_EQ(answer->Destination(), i < 3 ? "" : "service");
  }
  // 10000 bytes make two parts of 4096 and a rest of 1808, followed by the empty final part.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808, 0}));
  EXPECT_EQ(got, data);

  // Any stream id closes the current session.
  uploader_->CloseSession(Request(msg::MessageType::CloseFileStreamSession, {{"streamId", "other"}}));
  msg::Message reply = Reply();
  EXPECT_EQ(reply.Type, msg::MessageType::CloseFileStreamSessionResponse);
  EXPECT_EQ(reply.State, msg::MessageState::Completed);
  EXPECT_TRUE(session->Ended());
  EXPECT_TRUE(test::Eventually([] { return test::Threads("files") == 0; }));
}

TEST_F(UploaderTest, FailuresAreRepliedWithTheirText) {
  Make({});
  uploader_->OpenSession(Request(msg::MessageType::OpenFileStreamSession, {{"streamId", 7}}));
  msg::Message reply = Reply();
  EXPECT_EQ(reply.State, msg::MessageState::Failed);
  EXPECT_EQ(reply.Data, (nlohmann::json{{"message", "Failed to open File Stream session : Failed to parse request "
                                                    "data: streamId is not a string"}}));
  // Null data is reported with the same text as a stream id of the wrong type.
  uploader_->CloseSession(Request(msg::MessageType::CloseFileStreamSession, nullptr));
  reply = Reply();
  EXPECT_EQ(reply.State, msg::MessageState::Failed);
  EXPECT_EQ(reply.Data, (nlohmann::json{{"message", "Failed to close File Stream session : Failed to parse "
                                                    "request data: streamId is not a string"}}));

  // Nothing listens at the URL any more.
  const std::string url = server_->Url();
  // The URL was copied before this, since the server that gives it is destroyed here.
  server_.reset();
  uploader_ = NewFileUploader(url, net::MakeTlsConfig("", false), *system_, send_, loop_, logs_, {});
  uploader_->OpenSession(Request(msg::MessageType::OpenFileStreamSession, {{"streamId", "s1"}}));
  reply = Reply();
  EXPECT_EQ(reply.State, msg::MessageState::Failed);
  EXPECT_TRUE(reply.Data->at("message").get<std::string>().starts_with("Failed to open File Stream session s1: dial tcp"))
      << reply.Data->dump();
}

TEST_F(UploaderTest, TimersCloseUnusedAndOldSessions) {
  test::LogCapture log;
  // The first session gets no GetFile and ends after 300 ms. The second gets one, which satisfies
  // that timer, and lives on until the 1500 ms limit although its file was sent completely.
  Make({.get_file_wait = 300ms, .session_limit = 1500ms});
  auto unused = Open("s1");
  ASSERT_TRUE(unused);
  EXPECT_TRUE(unused->Ended());  // no GetFile in time

  test::WriteText(dir_ / "data", "abc");
  auto used = Open("s2");
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->Send(GetFile((dir_ / "data").string()), true));
  ASSERT_TRUE(used->Receive());  // the part
  ASSERT_TRUE(used->Receive());  // the final answer
  EXPECT_TRUE(used->Ended(5s));
  EXPECT_TRUE(test::Eventually([&] { return log.Text().find("Timeout CloseFileSession") != std::string::npos; }));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("Timeout GetFile request"), text.rfind("Timeout GetFile request"));  // the unused one only
  EXPECT_TRUE(test::Eventually([] { return test::Threads("files") == 0; }));
}

TEST_F(UploaderTest, APeerThatStopsReadingLosesItsSessionAtTheWriteDeadline) {
  // The small socket buffer and the 8 MiB file, 2048 parts of 4096 bytes, make sure that the
  // uploader's writes block once the peer stops reading. With a file that fits into the buffers
  // the deadline would never be reached.
  Make({.write_deadline = 300ms}, {.socket_buffer = 4096});
  test::WriteText(dir_ / "big", std::string(8 << 20, 'y'));
  auto session = Open("s1");
  ASSERT_TRUE(session);
  // Reading stops before the request goes out, so that the test's side drains none of the parts.
  session->StopReading();
  ASSERT_TRUE(session->Send(GetFile((dir_ / "big").string()), true));
  EXPECT_TRUE(test::Eventually([] { return test::Threads("files") == 0; }, 10s));
}

// A part's body written directly is the generic encoding of the same record, for stream ids and
// parts on both sides of the length's one-byte limit (63).
TEST(GetFileResponsePart, IsTheGenericEncoding) {
  ASSERT_TRUE(avro::InitializeSchemas());
  // The buffer starts with old content and is reused for each case, so bytes of an earlier call
  // must not turn up in the pieces.
  std::string out = "left over";
  // Avro writes a length as a zigzag varint: 63 becomes 126 and fits one byte, 64 becomes 128 and
  // takes two.
  for (const auto& [stream_id, size] : std::vector<std::pair<std::string, size_t>>{
           {"", 0}, {"s1", 63}, {std::string(64, 's'), 64}, {"s", 4096}}) {
    avro::Bytes part(size);
    for (size_t i = 0; i < size; ++i) part[i] = static_cast<uint8_t>(i * 7);
    auto record = avro::NewRecordBuilder("com.vantrel.avro.GetFileResponse")
                      .SetAll({{"streamId", stream_id}, {"filePart", part}})
                      .Build();
    ASSERT_TRUE(record);
    const std::string_view bytes(reinterpret_cast<const char*>(part.data()), part.size());
    const auto pieces = GetFileResponsePart(stream_id, bytes, out);
    EXPECT_EQ(std::string(pieces[0]) + std::string(pieces[1]) + std::string(pieces[2]), avro::RecordToBytes(*record).value())
        << size;
  }
}

TEST(SessionUrl, ClientAndStreamIdsAreQueryValues) {
  // The space must become %20, and '&', '=' and '/' are escaped so that a stream id cannot add or
  // cut query parameters.
  EXPECT_EQ(SessionUrl("wss://h/files", "SN 1", "a&b=c/d"), "wss://h/files?clientId=SN%201&streamId=a%26b%3Dc%2Fd");
}

}  // namespace
}  // namespace agent::files
