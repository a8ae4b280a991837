// The request registry of a "/files" connection: turns incoming envelopes into calls of request
// handlers chosen by the body's full name, and gives each handler a MessageContext through which
// it reads the body and sends answers correlated with the request (the request's sequence id, the
// registry's source identifier and, on final answers, the request's source as destination).
//
// Contract for users:
//  - Implement MessageReader/MessageWriter over the connection. A reader signals the end of the
//    connection with EndOfInput() (checked with IsEndOfInput).
//  - NewRegistry(serial), RegisterHandler(type, handler), then HandleRequestStream(reader, writer)
//    (or HandleRequest per message). Handlers run on the calling task, one after another, and
//    every answer of a request is written by that task in the order the handler sends them.
//  - The registry answers only undecodable bodies itself ("DecodingError"); failures inside a
//    handler are the handler's to answer, with the context's Send... operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "avro/message.hpp"
#include "platform/error.hpp"

namespace agent::avro {

// Error codes of failure answers.
inline constexpr std::string_view kDecodingError = "DecodingError";
inline constexpr std::string_view kEncodingError = "EncodingError";
inline constexpr std::string_view kProcessingError = "ProcessingError";

// The error a MessageReader returns at the end of its input.
Error EndOfInput();
bool IsEndOfInput(const Error& error);

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual Result<Message> Read() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual Result<void> Write(const Message& message) = 0;
  // Writes one envelope given as its bytes. By default it is decoded and written as a Message.
  virtual Result<void> WriteEncoded(std::string bytes) {
    auto message = NewMessage(bytes);
    if (!message) return Fail(message.error());
    return Write(*message);
  }
};

// What a handler gets for one request; it lives for one handler call.
class MessageContext {
 public:
  virtual ~MessageContext() = default;

  // The decoded body record (none when the request had none).
  virtual const std::optional<Record>& Body() const = 0;
  // A reader over the body with an empty error list; none when there is no body.
  virtual std::optional<RecordReader> BodyReader() const = 0;
  // The request (the "Message" operation; none for a context made without one).
  virtual const std::optional<Message>& Request() const = 0;
  virtual void SendDecodingError(const Error& error) = 0;
  // A completed answer without type or body. Errors: "Failed to build response to <request>: ..."
  // and "Failed to write response to <request>: ...".
  virtual Result<void> SendEmptyResponse() = 0;
  virtual void SendEncodingError(const Error& error) = 0;
  // A failure answer (code, text, source; with a request also its sequence id and its source as
  // destination). Failures to build or write it are logged, not returned.
  virtual void SendError(std::string_view code, std::string_view text) = 0;
  // A partial answer with a body built from the field map: the request's sequence id and the
  // source, no destination. A build failure is returned (nothing is sent); else the writer's result.
  virtual Result<void> SendPartialResponse(std::string_view type, const Hash& fields) = 0;
  // The same answer with its body already encoded with the schema `type` names, in pieces
  // (EncodePartial): no values are built. A build failure is returned (nothing is sent); else the
  // writer's result.
  virtual Result<void> SendPartialEncoded(std::string_view type, std::span<const std::string_view> body) = 0;
  virtual void SendProcessingError(const Error& error) = 0;
  // A completed answer with the record as body. A build failure sends an "EncodingError" answer
  // and is returned; a write failure is logged and returned.
  virtual Result<void> SendRecord(std::string_view type, const Record& record) = 0;
  // A completed answer with a body built from the field map. A build failure sends an
  // "EncodingError" answer and is returned; a write failure gives "failed to write response to
  // <request>: ...".
  virtual Result<void> SendResponse(std::string_view type, const Hash& fields) = 0;
  virtual MessageWriter& Writer() = 0;
};

// A context over a request (or none) and its decoded body; answers go to `writer`, which must
// outlive the context.
std::unique_ptr<MessageContext> NewMessageContext(std::string source, std::optional<Message> request,
                                                  std::optional<Record> body, MessageWriter& writer);

using RequestHandler = std::function<void(MessageContext&)>;

class Registry {
 public:
  virtual ~Registry() = default;

  // Decodes the request's body and calls the handler of its type (or the unknown-type handler) on
  // the calling task. An undecodable body is answered with a "DecodingError" failure ("Unable to
  // extract message <type>: <error>") and the writer's result is returned; otherwise no error.
  virtual Result<void> HandleRequest(const Message& request, MessageWriter& writer) = 0;
  // Reads and handles messages until the reader reports the end of its input (returned then).
  // Other read failures are logged and reading goes on, up to kMaxReadFailures in a row, after
  // which the last failure is returned.
  virtual Result<void> HandleRequestStream(MessageReader& reader, MessageWriter& writer) = 0;
  // A later registration for the same type replaces the earlier. Safe from any thread.
  virtual void RegisterHandler(std::string type, RequestHandler handler) = 0;
  // The default one logs "Error: No registered handler for message: <request>" and sends nothing.
  virtual void RegisterUnknownTypeHandler(RequestHandler handler) = 0;
  virtual void SetSource(std::string source) = 0;

  static constexpr int kMaxReadFailures = 16;
};

// A registry whose answers name `source` as their source (the device serial number).
std::unique_ptr<Registry> NewRegistry(std::string source);

}  // namespace agent::avro
