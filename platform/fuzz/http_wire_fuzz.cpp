// libFuzzer target: arbitrary bytes as a server's answer through the HTTP response parser: the
// status line, the fields, the framing (length, chunks, close) and gzip or deflate inflating. The
// first bytes choose the request's method, the body limit and how the answer is cut into reads;
// the rest arrives in those pieces, and the connection closes after the last. Whatever arrives,
// the parser must end in done or failed, deliver only a final status, and never hand over more
// body than the limit as a whole answer. Any crash, sanitizer report or leak is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http_wire.h"

using quillmarsh::detail::ResponseParser;

namespace {
// Small limits, so that the fuzzer reaches them.
constexpr qint64 kLimits[] = {-1, 0, 1, 64, 4096, 65536};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t options = data[0];
  const std::size_t piece = 1 + data[1] % 64 * (options & 0x80 ? 64 : 1);
  const qint64 limit = kLimits[data[2] % std::size(kLimits)];
  const bool truncates = options & 0x40;
  data += 3;
  size -= 3;

  ResponseParser parser;
  parser.reset(options & 1 ? "HEAD" : "GET");
  qint64 delivered = 0;
  bool bounded = false;
  bool ended = false;
  bool failed = false;
  std::size_t at = 0;
  auto handle = [&](ResponseParser::Event event) {
    switch (event) {
      case ResponseParser::Event::needMore:
        return false;
      case ResponseParser::Event::head:
        if (parser.status() < 200 || parser.status() > 999) std::abort();
        parser.setBodyLimit({limit, truncates});
        bounded = limit >= 0;
        return true;
      case ResponseParser::Event::done:
        ended = true;
        return false;
      case ResponseParser::Event::failed:
        ended = failed = true;
        return false;
    }
    return false;
  };
  while (!ended && at < size) {
    const std::size_t n = std::min(piece, size - at);
    parser.append(reinterpret_cast<const char*>(data + at), qsizetype(n));
    at += n;
    while (handle(parser.parse())) {
    }
    delivered += parser.takeBody().size();
  }
  if (!ended) {
    const auto last = parser.closed();
    if (last != ResponseParser::Event::done && last != ResponseParser::Event::failed) std::abort();
    failed = last == ResponseParser::Event::failed;
    delivered += parser.takeBody().size();
  }
  // A whole answer stays within its limit; one that failed for passing it went past it by at
  // most one inflated slice.
  if (bounded && !failed && delivered > limit) std::abort();
  if (bounded && delivered > limit + 64 * 1024) std::abort();
  return 0;
}
