/*
 * Writes the head of an HTTP/1.1 request and parses an answer that arrives in pieces. append()
 * only buffers into in_; parse() then steps state_ over lines and body bytes until it has an event
 * to report or runs out of input. Body bytes pass through deliver(), which counts them, inflates
 * them if the head named a coding, and collects them in body_ for takeBody(). The body limit
 * belongs between the head event and the next parse(), since reset() wipes it with the rest.
 * Before closed(), parse() must have used up the buffered bytes, because closed() does not look at
 * them.
 */
#include "http_wire.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <zlib.h>

namespace quillmarsh::detail {

namespace {

// A head (status line and fields) larger than this is a server we do not talk to.
constexpr qsizetype kHeadLimit = 64 * 1024;
constexpr qsizetype kChunkLineLimit = 1024;
// A budget for the trailer lines together, not for each one.
constexpr qsizetype kTrailerLimit = 16 * 1024;
// 100 Continue, 102 Processing, 103 Early Hints: a few are normal, a stream of them is not.
constexpr int kInterimLimit = 16;
// Lives on the stack of deliver(). It also bounds how far decoding can run past a limit, as the
// limit is checked after each slice.
constexpr qsizetype kInflateSlice = 64 * 1024;

bool sameName(const QByteArray& a, const char* b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field value or a reason phrase: visible characters, obs-text, spaces and tabs (RFC 9110
// section 5.5). NUL, CR, LF and the other controls are refused, not replaced: what one parser
// takes as a value's end another takes as a line's.
bool isFieldText(const QByteArray& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up is negative and would pass for a control character
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Without the optional white space (spaces and tabs only) around it.
QByteArray withoutOws(const QByteArray& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.mid(begin, end - begin);
}

bool isDigits(const QByteArray& text) {
  return !text.isEmpty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every value of every field of that name, split at commas, trimmed, lower-cased, none empty.
QList<QByteArray> listValues(const HttpHeaders& headers, const char* name) {
  // Fields "gzip" and ", Chunked" of one name give {gzip, chunked}. The order is kept, and
  // onHeadEnd() relies on it when it asks for the last transfer coding.
  QList<QByteArray> values;
  for (const auto& [key, value] : headers.fields()) {
    if (!sameName(key, name)) continue;
    for (const QByteArray& item : value.split(',')) {
      const QByteArray trimmed = item.trimmed().toLower();
      if (!trimmed.isEmpty()) values.append(trimmed);
    }
  }
  return values;
}

int defaultPort(const QUrl& url) {
  return url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
}

}  // namespace

QByteArray requestHead(const QByteArray& method, const QUrl& url, const HttpHeaders& headers,
                       qsizetype bodySize, bool keepAlive) {
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  // hasQuery() is also true for an empty query, so "/a?" keeps its question mark.
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  // QUrl gives an IPv6 host without brackets. Without them "::1" and a port would run together;
  // with them the field reads "[::1]:8080".
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() != -1 && url.port() != defaultPort(url))
    host += ':' + QByteArray::number(url.port());

  QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool acceptEncoding = false;
  for (const auto& [name, value] : headers.fields()) {
    // The layer writes the framing and connection fields itself; a caller's are not sent.
    if (sameName(name, "Host") || sameName(name, "Content-Length") ||
        sameName(name, "Transfer-Encoding") || sameName(name, "Connection")) {
      continue;
    }
    acceptEncoding = acceptEncoding || sameName(name, "Accept-Encoding");
    text += name + ": " + value + "\r\n";
  }
  // An empty POST, PUT or PATCH still says so: some servers refuse one without a length.
  if (bodySize > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    text += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
  }
  // These are the codings deliver() can undo. A caller's own Accept-Encoding replaces them, but an
  // answer in another coding, such as br, is then refused in onHeadEnd().
  if (!acceptEncoding) text += "Accept-Encoding: gzip, deflate\r\n";
  // HTTP/1.1 keeps the connection by default.
  if (!keepAlive) text += "Connection: close\r\n";
  return text + "\r\n";
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(defaultPort(a)) == b.port(defaultPort(b));
}

// zlib's state points back to its z_stream, so the stream must stay at one address. Held through a
// unique_ptr, it does not move when the parser is moved.
struct ResponseParser::Inflater {
  Inflater() { ok = inflateInit2(&stream, 15 + 32) == Z_OK; }  // gzip or zlib, by its header
  ~Inflater() { inflateEnd(&stream); }
  z_stream stream{};
  bool ok = false;
  bool ended = false;
};

// Defaulted here and not in the header, because destroying or moving the unique_ptr needs Inflater
// to be a complete type.
ResponseParser::ResponseParser() = default;
ResponseParser::~ResponseParser() = default;
ResponseParser::ResponseParser(ResponseParser&&) noexcept = default;
ResponseParser& ResponseParser::operator=(ResponseParser&&) noexcept = default;

// Drops unread input, an untaken body, the inflater and the limit too. The method is set after the
// assignment, which would otherwise clear it.
void ResponseParser::reset(const QByteArray& method) {
  *this = ResponseParser();
  method_ = method;
}

void ResponseParser::append(const char* data, qsizetype size) {
  receivedAny_ = receivedAny_ || size > 0;
  in_.append(data, size);
}

// truncated_ is asked apart from in_: a cut empties in_, though the rest of the body may still be
// on its way. An HTTP/1.0 answer is not reused, whatever its Connection field says.
bool ResponseParser::leavesConnectionOpen() const {
  return state_ == State::done && framed_ && !truncated_ && in_.isEmpty() && version11_ &&
         !listValues(headers_, "Connection").contains("close");
}

// The byte counters keep running, so the limit covers the whole body and not just what is buffered
// between two calls.
QByteArray ResponseParser::takeBody() {
  return std::exchange(body_, {});
}

// The failure sticks: later calls of parse() and closed() return failed again until reset(). Body
// bytes decoded earlier can still be taken.
ResponseParser::Event ResponseParser::fail(HttpFailureKind kind, const char* detail) {
  state_ = State::failed;
  failureKind_ = kind;
  failureDetail_ = QString::fromLatin1(detail);
  in_.clear();
  return Event::failed;
}

// No line with tooLong false means wait; with tooLong true it means give up. The limit counts the
// CR but not the LF: with limit 5, "abcd\r\n" passes (LF at index 5) and "abcde\r\n" does not.
std::optional<QByteArray> ResponseParser::takeLine(qsizetype limit, bool& tooLong,
                                                   bool& malformed) {
  const qsizetype end = in_.indexOf('\n');
  if (end < 0 || end > limit) {
    // An unfinished line is refused as soon as it outgrows the limit, so a peer that sends no LF
    // cannot make in_ grow on and on.
    tooLong = end > limit || in_.size() > limit;
    return std::nullopt;
  }
  QByteArray line = in_.left(end);
  in_.remove(0, end + 1);
  // Lines end in CRLF (RFC 9112 section 2.2): a bare LF, or a CR anywhere else, is a line that
  // another parser on the path would split or join differently.
  if (!line.endsWith('\r')) {
    malformed = true;
  } else {
    line.chop(1);
    malformed = line.contains('\r');
  }
  return line;
}

// Inside this loop a needMore from a handler means "nothing to report, go on"; only a return from
// here with it asks the caller for bytes.
ResponseParser::Event ResponseParser::parse() {
  for (;;) {
    bool tooLong = false;
    bool malformed = false;
    switch (state_) {
      case State::statusLine:
      case State::fields: {
        // The status line and the fields draw on one budget, so many short fields hit the limit
        // just as one long field does.
        auto line = takeLine(kHeadLimit - headBytes_, tooLong, malformed);
        if (tooLong) return fail(HttpFailureKind::badResponse, "answer head too large");
        if (!line) return Event::needMore;
        if (malformed) return fail(HttpFailureKind::badResponse, "head line without CRLF");
        // The 2 stands for the CRLF that takeLine() removed.
        headBytes_ += line->size() + 2;
        const Event event = state_ == State::statusLine ? onStatusLine(*line) : onField(*line);
        if (event != Event::needMore) return event;
        break;
      }
      case State::lengthBody:
      case State::chunkData: {
        if (in_.isEmpty()) return Event::needMore;
        // With 10 bytes remaining and 4 buffered, 4 are taken and 6 stay due. Bytes beyond the
        // length stay in in_.
        const qsizetype take = static_cast<qsizetype>(std::min<qint64>(remaining_, in_.size()));
        const Event event = deliver(in_.constData(), take);
        in_.remove(0, take);
        remaining_ -= take;
        // Must come before the check of remaining_: deliver() may have set state_ to failed or
        // done, and a chunk ending on the same byte would overwrite that with chunkEnd.
        if (event != Event::needMore) return event;
        if (remaining_ == 0) {
          if (state_ == State::lengthBody) return finishBody();
          state_ = State::chunkEnd;
        }
        break;
      }
      case State::closeBody: {
        if (in_.isEmpty()) return Event::needMore;
        // Moved out first, because deliver() may clear in_ while it still reads these bytes. This
        // state has no end of its own; closed() ends it.
        const QByteArray data = std::exchange(in_, {});
        const Event event = deliver(data.constData(), data.size());
        if (event != Event::needMore) return event;
        break;
      }
      case State::chunkSize: {
        auto line = takeLine(kChunkLineLimit, tooLong, malformed);
        if (tooLong) return fail(HttpFailureKind::badResponse, "malformed chunk size");
        if (!line) return Event::needMore;
        if (malformed) return fail(HttpFailureKind::badResponse, "malformed chunk size");
        // Size, then optional extensions after ';' (ignored).
        const qsizetype extensions = line->indexOf(';');
        const QByteArray size = (extensions < 0 ? *line : line->left(extensions)).trimmed();
        // The digits are checked first because toLongLong() would also take a sign or a "0x"
        // prefix. 15 hex digits are 60 bits, so the value fits a qint64. "1a;x=y" gives 26.
        bool ok = size.size() <= 15 && !size.isEmpty() &&
                  std::all_of(size.begin(), size.end(),
                              [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!ok) return fail(HttpFailureKind::badResponse, "malformed chunk size");
        remaining_ = size.toLongLong(&ok, 16);
        state_ = remaining_ == 0 ? State::trailers : State::chunkData;
        // The counter is used again, now for the trailer budget.
        headBytes_ = 0;
        break;
      }
      case State::chunkEnd: {
        // Just "\r\n" may follow the data of a chunk. Three bytes without an LF are already too
        // long, so a chunk longer than its stated size fails here.
        auto line = takeLine(2, tooLong, malformed);
        if (tooLong || (line && (malformed || !line->isEmpty()))) {
          return fail(HttpFailureKind::badResponse, "malformed chunk end");
        }
        if (!line) return Event::needMore;
        state_ = State::chunkSize;
        break;
      }
      case State::trailers: {
        auto line = takeLine(kTrailerLimit - headBytes_, tooLong, malformed);
        if (tooLong) return fail(HttpFailureKind::badResponse, "trailer too large");
        if (!line) return Event::needMore;
        if (malformed) return fail(HttpFailureKind::badResponse, "trailer line without CRLF");
        headBytes_ += line->size() + 2;
        // Trailer fields are counted and dropped, not added to headers_; the empty line ends the
        // body.
        if (line->isEmpty()) return finishBody();
        break;
      }
      case State::done:
        return Event::done;
      case State::failed:
        return Event::failed;
    }
  }
}

// The size test comes first since the fixed positions after it are read unchecked: the minor
// version at 7, the code at 9 to 11, the space before the reason at 12.
ResponseParser::Event ResponseParser::onStatusLine(const QByteArray& line) {
  // "HTTP/1.1 200 OK": the version, a space, three digits, then a space and a reason (optional).
  const bool shaped = line.size() >= 12 && line.startsWith("HTTP/1.") &&
                      (line[7] == '0' || line[7] == '1') && line[8] == ' ' &&
                      isDigits(line.mid(9, 3)) && (line.size() == 12 || line[12] == ' ');
  if (!shaped) return fail(HttpFailureKind::badResponse, "malformed status line");
  status_ = line.mid(9, 3).toInt();
  version11_ = line[7] == '1';
  if (status_ < 100) return fail(HttpFailureKind::badResponse, "malformed status line");
  reason_ = line.mid(13);
  if (!isFieldText(reason_)) return fail(HttpFailureKind::badResponse, "malformed status line");
  // Fields of an interim answer must not mix with those of the final one.
  headers_ = HttpHeaders();
  state_ = State::fields;
  return Event::needMore;
}

ResponseParser::Event ResponseParser::onField(const QByteArray& line) {
  if (line.isEmpty()) return onHeadEnd();
  // A folded line (obsolete) or a field without a name is not taken.
  const qsizetype colon = line.indexOf(':');
  // The first colon splits, so a value may hold more of them. A space before it, as in
  // "Content-Length : 5", fails the token check below.
  if (colon <= 0 || line[0] == ' ' || line[0] == '\t') {
    return fail(HttpFailureKind::badResponse, "malformed header field");
  }
  const QByteArray name = line.left(colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
    return fail(HttpFailureKind::badResponse, "malformed header field");
  }
  const QByteArray value = withoutOws(line.mid(colon + 1));
  if (!isFieldText(value)) return fail(HttpFailureKind::badResponse, "malformed header value");
  headers_.add(name, value);
  return Event::needMore;
}

ResponseParser::Event ResponseParser::onHeadEnd() {
  if (status_ == 101) return fail(HttpFailureKind::badResponse, "unexpected protocol switch");
  // hasHead_ stays false here, so a connection that ends after an interim answer still counts as
  // closed before the answer.
  if (status_ < 200) {
    // An interim answer: the final one follows on the same connection.
    if (++interimHeads_ > kInterimLimit) {
      return fail(HttpFailureKind::badResponse, "too many interim answers");
    }
    headBytes_ = 0;
    state_ = State::statusLine;
    return Event::needMore;
  }
  // Set before the framing is judged, so hasHead() can be true for an answer that fails below.
  hasHead_ = true;
  // These answers may state a Content-Length for a body that is not sent. Reading it would leave
  // the parser waiting for bytes that never come.
  if (method_ == "HEAD" || status_ == 204 || status_ == 304) {
    framed_ = true;
    state_ = State::done;
    return Event::head;
  }
  const QList<QByteArray> transfer = listValues(headers_, "Transfer-Encoding");
  const QList<QByteArray> lengths = listValues(headers_, "Content-Length");
  // Two readers could each believe a different field and disagree on where the body ends.
  if (!transfer.isEmpty() && !lengths.isEmpty()) {
    return fail(HttpFailureKind::badResponse, "both Content-Length and Transfer-Encoding");
  }
  if (!transfer.isEmpty()) {
    // With chunked not last, as in "chunked, gzip", no chunk marks the end, so the body runs to
    // the close.
    framed_ = transfer.last() == "chunked";
    state_ = framed_ ? State::chunkSize : State::closeBody;
  } else if (!lengths.isEmpty()) {
    // Repeated lengths are compared as text: "5, 5" is taken, "5, 05" is refused. At most 18
    // digits stay below the qint64 maximum of about 9.2e18.
    const bool agree = std::all_of(lengths.begin(), lengths.end(), [&](const QByteArray& value) {
      return value == lengths.first();
    });
    if (!agree || !isDigits(lengths.first()) || lengths.first().size() > 18) {
      return fail(HttpFailureKind::badResponse, "conflicting or malformed Content-Length");
    }
    remaining_ = lengths.first().toLongLong();
    framed_ = true;
    state_ = State::lengthBody;
  } else {
    state_ = State::closeBody;
  }
  QList<QByteArray> codings = listValues(headers_, "Content-Encoding");
  codings.removeAll("identity");
  if (codings.size() > 1 || (codings.size() == 1 && codings[0] != "gzip" &&
                             codings[0] != "x-gzip" && codings[0] != "deflate")) {
    return fail(HttpFailureKind::badResponse, "unsupported content coding");
  }
  if (codings.size() == 1) {
    inflater_ = std::make_unique<Inflater>();
    // Reported as unknown because the fault is on this side, not in the answer.
    if (!inflater_->ok) return fail(HttpFailureKind::unknown, "inflater unavailable");
  }
  // The lengthBody state waits while in_ is empty, so a length of 0 left there might never finish.
  if (state_ == State::lengthBody && remaining_ == 0) {
    // Head first; the (empty) body is judged on the next parse.
    if (inflater_) return fail(HttpFailureKind::badResponse, "compressed body cut short");
    state_ = State::done;
  }
  return Event::head;
}

// Without truncation both the wire bytes and the decoded bytes must stay within the limit, so
// neither a large transfer nor a small one that expands gets past it. With truncation only the
// decoded bytes count.
ResponseParser::Event ResponseParser::deliver(const char* data, qsizetype size) {
  wireBytes_ += size;
  const bool limited = limit_.bytes >= 0;
  if (limited && !limit_.truncates && wireBytes_ > limit_.bytes) {
    return fail(HttpFailureKind::responseTooLarge, "answer larger than its limit");
  }
  auto keep = [&](const char* bytes, qsizetype count) {
    decodedBytes_ += count;
    body_.append(bytes, count);
    if (!limited || decodedBytes_ <= limit_.bytes) return Event::needMore;
    if (!limit_.truncates)
      return fail(HttpFailureKind::responseTooLarge, "answer larger than its limit");
    // With a limit of 100, 90 bytes decoded and 30 more arriving, the count is 120 and 20 are
    // chopped. A body of exactly 100 is not cut and ends by its own framing.
    body_.chop(decodedBytes_ - limit_.bytes);
    truncated_ = true;
    state_ = State::done;
    in_.clear();
    return Event::done;
  };
  if (!inflater_) return keep(data, size);
  if (inflater_->ended) return Event::needMore;  // bytes after the compressed stream: ignored
  z_stream& stream = inflater_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  char slice[kInflateSlice];
  while (stream.avail_in > 0 && !inflater_->ended) {
    stream.next_out = reinterpret_cast<Bytef*>(slice);
    stream.avail_out = sizeof slice;
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible. A stream that asks for a preset
    // dictionary counts as corrupt.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      return fail(HttpFailureKind::badResponse, "corrupt compressed body");
    }
    inflater_->ended = result == Z_STREAM_END;
    const Event event = keep(slice, static_cast<qsizetype>(sizeof slice - stream.avail_out));
    // Checked for each slice, so a small input that expands hugely stops soon after the limit and
    // is not decoded to its end.
    if (event != Event::needMore) return event;
    if (result == Z_BUF_ERROR && stream.avail_out > 0) break;  // wants more input
  }
  return Event::needMore;
}

// Complete framing is not enough for a compressed body: the zlib stream must have reached its own
// end too. For a body ended by the close, this is the only sign of a cut.
ResponseParser::Event ResponseParser::finishBody() {
  if (inflater_ && !inflater_->ended)
    return fail(HttpFailureKind::badResponse, "compressed body cut short");
  state_ = State::done;
  return Event::done;
}

ResponseParser::Event ResponseParser::closed() {
  switch (state_) {
    case State::closeBody:
      return finishBody();
    case State::done:
      return Event::done;
    case State::failed:
      return Event::failed;
    case State::statusLine:
    case State::fields:
      if (!hasHead_)
        return fail(HttpFailureKind::connectionError, "connection closed before the answer");
      [[fallthrough]];
    default:
      return fail(HttpFailureKind::connectionError, "answer cut short");
  }
}

}  // namespace quillmarsh::detail
