/*
 * Reads envelopes in a loop, decodes each body, and calls the handler registered for its type with
 * a context that builds and writes the answers. The context lives on the stack for one handler
 * call and works on its own copy of the source and request, so a later SetSource affects only
 * requests handled afterwards. The handler table and source are shared between threads under one
 * mutex, while a context has no lock and belongs to the calling task.
 */
#include "avro/registry.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "log/log.hpp"

namespace agent::avro {

namespace {

constexpr std::string_view kEndOfInput = "unexpected EOF";

class Context final : public MessageContext {
 public:
  Context(std::string source, std::optional<Message> request, std::optional<Record> body, MessageWriter& writer)
      : source_(std::move(source)), request_(std::move(request)), body_(std::move(body)), writer_(writer) {}

  const std::optional<Record>& Body() const override { return body_; }

  // Each call makes a separate reader, so errors listed in one do not show in the next; check
  // Errors() on the reader that did the reading.
  std::optional<RecordReader> BodyReader() const override {
    if (!body_) return std::nullopt;
    return RecordReader(*body_);
  }

  const std::optional<Message>& Request() const override { return request_; }

  void SendDecodingError(const Error& error) override { SendError(kDecodingError, error.text()); }
  void SendEncodingError(const Error& error) override { SendError(kEncodingError, error.text()); }
  void SendProcessingError(const Error& error) override { SendError(kProcessingError, error.text()); }

  Result<void> SendEmptyResponse() override {
    auto message = Response().Build();
    if (!message) return Fail(fmt::format("Failed to build response to {}: {}", RequestText(), message.error()));
    if (auto written = writer_.Write(*message); !written) {
      return Fail(fmt::format("Failed to write response to {}: {}", RequestText(), written.error()));
    }
    return {};
  }

  // Failures end here: SendRecord and SendResponse call this when a build fails, so a failure in
  // this method is only logged and starts no further answer.
  void SendError(std::string_view code, std::string_view text) override {
    MessageBuilder builder = NewMessageBuilder();
    builder.Failed(code, text).SetSource(source_);
    if (request_) builder.SequenceID(request_->SequenceId()).Destination(request_->Source());
    auto message = builder.Build();
    if (!message) {
      LOG_ERRORF("Error - Failed to build error response to {}: {}", RequestText(), message.error());
      return;
    }
    if (auto written = writer_.Write(*message); !written) {
      LOG_ERRORF("Error - Failed to write error response to {}: {}", RequestText(), written.error());
    }
  }

  Result<void> SendPartialResponse(std::string_view type, const Hash& fields) override {
    MessageBuilder builder = NewMessageBuilder();
    builder.Partial().BodyFrom(type, fields).SetSource(source_);
    // Without a request no id is set and Build gives each part a fresh UUID, whereas
    // SendPartialEncoded then leaves the id out.
    if (request_) builder.SequenceID(request_->SequenceId());
    auto message = builder.Build();
    if (!message) return Fail(message.error());
    return writer_.Write(*message);
  }

  Result<void> SendPartialEncoded(std::string_view type, std::span<const std::string_view> body) override {
    // A download sends thousands of these: the request's sequence id is read once.
    if (request_ && !sequence_id_) sequence_id_ = request_->SequenceId();
    auto bytes = EncodePartial(sequence_id_, source_, type, body);
    if (!bytes) return Fail(bytes.error());
    return writer_.WriteEncoded(std::move(*bytes));
  }

  // The body's type comes from the record itself; `type` is used only in the log line. An error
  // returned after a failed build does not mean nothing was sent, as an error answer was tried
  // first.
  Result<void> SendRecord(std::string_view type, const Record& record) override {
    auto message = Response().Body(record).Build();
    if (!message) {
      SendEncodingError(message.error());
      return Fail(message.error());
    }
    if (auto written = writer_.Write(*message); !written) {
      LOG_ERRORF("Error - Failed to write response to {}: {}", RequestText(), written.error());
      return written;
    }
    LOG_DEBUGF("DEBUG - response sent msgType {}", type);
    return {};
  }

  Result<void> SendResponse(std::string_view type, const Hash& fields) override {
    auto message = Response().BodyFrom(type, fields).Build();
    if (!message) {
      SendEncodingError(message.error());
      return Fail(message.error());
    }
    if (auto written = writer_.Write(*message); !written) {
      return Fail(fmt::format("failed to write response to {}: {}", RequestText(), written.error()));
    }
    LOG_DEBUGF("DEBUG response sent msgType {}, seq ID {}", type, request_ ? request_->SequenceId() : "");
    return {};
  }

  MessageWriter& Writer() override { return writer_; }

 private:
  // A completed answer to the request (without one: a completed message from this source).
  MessageBuilder Response() const {
    if (request_) return NewResponse(source_, *request_);
    MessageBuilder builder = NewMessageBuilder();
    builder.Completed().SetSource(source_);
    return builder;
  }

  std::string RequestText() const { return request_ ? request_->String() : "<none>"; }

  const std::string source_;
  const std::optional<Message> request_;
  const std::optional<Record> body_;
  MessageWriter& writer_;
  std::optional<std::string> sequence_id_;  // the request's, once a partial answer needed it
};

// The mutex guards the source, the handler table and the unknown-type handler. Readers copy what
// they need under a shared lock and release it before a handler runs, so a handler may itself
// register handlers or change the source without deadlock.
class RegistryImpl final : public Registry {
 public:
  explicit RegistryImpl(std::string source) : source_(std::move(source)) {}

  Result<void> HandleRequest(const Message& request, MessageWriter& writer) override {
    const std::string type = request.Type();
    // Decoding comes before the handler lookup, so a body whose type has no codec is answered as a
    // decoding error and never reaches the unknown-type handler.
    auto body = request.Body();
    if (!body) {
      const std::string text = fmt::format("Unable to extract message {}: {}", type, body.error());
      LOG_ERROR(text);
      auto answer = NewResponse(Source(), request).Failed(kDecodingError, text).Build();
      if (!answer) return Fail(answer.error());
      return writer.Write(*answer);
    }
    RequestHandler handler = Handler(type);
    // The context dies when this call returns, so a handler must not keep a reference to it.
    // Failures inside the handler are not reflected in the result.
    Context context(Source(), request, std::move(*body), writer);
    handler(context);
    return {};
  }

  Result<void> HandleRequestStream(MessageReader& reader, MessageWriter& writer) override {
    // Counts read failures in a row: 15 failures and then a good read start again from 0, while a
    // 16th in a row ends the loop. Results of handling are ignored, so a failed write alone does
    // not stop reading.
    for (int failures = 0;;) {
      auto message = reader.Read();
      if (message) {
        failures = 0;
        (void)HandleRequest(*message, writer);
        continue;
      }
      LOG_ERRORF("Failed to read err: {}", message.error());
      if (IsEndOfInput(message.error()) || ++failures >= kMaxReadFailures) {
        LOG_INFO("HandleRequestStream closing out");
        return Fail(message.error());
      }
    }
  }

  void RegisterHandler(std::string type, RequestHandler handler) override {
    std::unique_lock lock(mutex_);
    handlers_.insert_or_assign(std::move(type), std::move(handler));
  }

  void RegisterUnknownTypeHandler(RequestHandler handler) override {
    std::unique_lock lock(mutex_);
    unknown_ = std::move(handler);
  }

  void SetSource(std::string source) override {
    std::unique_lock lock(mutex_);
    source_ = std::move(source);
  }

 private:
  std::string Source() const {
    std::shared_lock lock(mutex_);
    return source_;
  }

  // Returns a copy, so replacing a handler while it runs does not destroy the one being called.
  RequestHandler Handler(const std::string& type) const {
    std::shared_lock lock(mutex_);
    const auto it = handlers_.find(type);
    return it != handlers_.end() ? it->second : unknown_;
  }

  // Dereferences the request unchecked, relying on HandleRequest, which makes its contexts with
  // one.
  static void NoHandler(MessageContext& context) {
    LOG_ERRORF("Error: No registered handler for message: {}", context.Request()->String());
  }

  mutable std::shared_mutex mutex_;
  std::string source_;
  RequestHandler unknown_ = &NoHandler;
  std::map<std::string, RequestHandler, std::less<>> handlers_;
};

}  // namespace

Error EndOfInput() { return Error(std::string(kEndOfInput)); }

// Compares the whole text: a reader that wraps the error in more words is not recognised, and its
// end of input counts as an ordinary read failure.
bool IsEndOfInput(const Error& error) { return error.text() == kEndOfInput; }

std::unique_ptr<MessageContext> NewMessageContext(std::string source, std::optional<Message> request,
                                                  std::optional<Record> body, MessageWriter& writer) {
  return std::make_unique<Context>(std::move(source), std::move(request), std::move(body), writer);
}

std::unique_ptr<Registry> NewRegistry(std::string source) { return std::make_unique<RegistryImpl>(std::move(source)); }

}  // namespace agent::avro
