#pragma once
// HTTP/1.1 on the wire: the request head the client writes, and a strict parser of the answer.
// Every framing the parser cannot prove whole (a bad chunk size, two lengths, a cut body, a
// corrupt gzip member) is a failure, never a shorter success; every byte the server sends is
// counted against a limit before it is kept.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "quillmarsh/http/http_exception.h"
#include "quillmarsh/http/http_request.h"

namespace quillmarsh::detail {

// "GET /path?query HTTP/1.1", Host, the fields, and the framing of a body of `bodySize` bytes;
// "Connection: close" unless the connection is to be kept alive.
QByteArray requestHead(const QByteArray& method, const QUrl& url, const HttpHeaders& headers,
                       qsizetype bodySize, bool keepAlive = false);

// Scheme, host and port equal (default ports filled in).
bool sameOrigin(const QUrl& a, const QUrl& b);

class ResponseParser {
 public:
  enum class Event {
    needMore,  // feed more bytes
    head,      // the final head is in: status(), headers(); set the body limit, then parse on
    done,      // the body is whole (or kept up to a bound that truncates)
    failed,    // failureKind() and failureDetail() say why
  };

  // Where a body stops being accepted.
  struct BodyLimit {
    qint64 bytes = -1;       // negative: none
    bool truncates = false;  // past it: the kept part stands (done), not a failure
  };

  ResponseParser();
  ~ResponseParser();
  ResponseParser(ResponseParser&&) noexcept;
  ResponseParser& operator=(ResponseParser&&) noexcept;

  // A fresh answer to a request of `method` (HEAD answers carry no body).
  void reset(const QByteArray& method);
  void append(const char* data, qsizetype size);
  // Parses what was appended, up to the next event.
  Event parse();
  // The connection ended (a close or a reset look the same to the socket): a body delimited by
  // the close is whole, anything else was cut short.
  Event closed();
  void setBodyLimit(BodyLimit limit) { limit_ = limit; }

  bool hasHead() const { return hasHead_; }
  int status() const { return status_; }
  const QByteArray& reason() const { return reason_; }
  const HttpHeaders& headers() const { return headers_; }
  bool isDone() const { return state_ == State::done; }
  // The body runs until the connection closes (no length, no chunks).
  bool awaitsClose() const { return state_ == State::closeBody; }
  // The answer ended where its framing said, nothing followed it, and the server did not ask to
  // close: the connection may carry the next request.
  bool leavesConnectionOpen() const;
  // Any byte of an answer arrived.
  bool receivedAny() const { return receivedAny_; }
  // Decoded body bytes not yet taken.
  qsizetype bodyBuffered() const { return body_.size(); }
  QByteArray takeBody();

  HttpFailureKind failureKind() const { return failureKind_; }
  const QString& failureDetail() const { return failureDetail_; }

 private:
  enum class State {
    statusLine,
    fields,
    lengthBody,
    closeBody,
    chunkSize,
    chunkData,
    chunkEnd,
    trailers,
    done,
    failed
  };
  struct Inflater;

  Event fail(HttpFailureKind kind, const char* detail);
  // One line without its CRLF, or none when the line is not complete yet; `malformed` when it
  // ended in a bare LF or held a CR.
  std::optional<QByteArray> takeLine(qsizetype limit, bool& tooLong, bool& malformed);
  Event onStatusLine(const QByteArray& line);
  Event onField(const QByteArray& line);
  Event onHeadEnd();
  Event deliver(const char* data, qsizetype size);
  Event finishBody();

  State state_ = State::statusLine;
  QByteArray method_;
  QByteArray in_;
  qsizetype headBytes_ = 0;
  int interimHeads_ = 0;
  bool receivedAny_ = false;
  bool version11_ = false;
  bool framed_ = false;     // the body's end is known from the head (length, chunks, none)
  bool truncated_ = false;  // a bound cut the body
  bool hasHead_ = false;
  int status_ = 0;
  QByteArray reason_;
  HttpHeaders headers_;
  qint64 remaining_ = 0;  // of a length body or of a chunk
  qint64 wireBytes_ = 0;
  qint64 decodedBytes_ = 0;
  BodyLimit limit_;
  std::unique_ptr<Inflater> inflater_;
  QByteArray body_;
  HttpFailureKind failureKind_ = HttpFailureKind::badResponse;
  QString failureDetail_;
};

}  // namespace quillmarsh::detail
