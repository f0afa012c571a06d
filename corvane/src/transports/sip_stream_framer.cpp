#include <corvane/transports/sip_stream_framer.h>
#include <corvane/utils.h>

namespace corvane {

namespace {

// The Content-Length of a header section (the lines before the blank line); none when it has
// none; an error text when it is malformed.
struct LengthResult {
  std::optional<std::size_t> length;
  std::optional<std::string> error;
};

LengthResult contentLength(std::string_view headers, std::size_t maxBody) {
  LengthResult result;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.empty() || line[0] == ' ' || line[0] == '\t') {
      continue;  // the start line, a folded continuation
    }
    const std::string name = utils::toLowerAscii(utils::trim(line.substr(0, colon)));
    if (name != "content-length" && name != "l") continue;
    const std::string_view value = utils::trim(line.substr(colon + 1));
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string_view::npos) {
      result.error = "malformed Content-Length \"" + std::string(value.substr(0, 32)) + "\"";
      return result;
    }
    const std::size_t length = std::stoul(std::string(value));
    if (result.length && *result.length != length) {
      result.error = "two different Content-Length values";
      return result;
    }
    if (length > maxBody) {
      result.error = "a body of " + std::to_string(length) + " bytes is beyond the limit of " +
                     std::to_string(maxBody);
      return result;
    }
    result.length = length;
  }
  return result;
}

}  // namespace

std::vector<std::string> SipStreamFramer::append(std::string_view bytes) {
  std::vector<std::string> messages;
  if (error_) return messages;
  buffer_.append(bytes);
  while (auto message = nextMessage()) messages.push_back(std::move(*message));
  return messages;
}

std::optional<std::string> SipStreamFramer::nextMessage() {
  if (error_) return std::nullopt;
  // Keep-alives (and stray line ends) between messages.
  const std::size_t first = buffer_.find_first_not_of("\r\n");
  if (first == std::string::npos) {
    buffer_.clear();
    searched_ = 0;
    return std::nullopt;
  }
  if (first > 0) {
    buffer_.erase(0, first);
    searched_ = searched_ > first ? searched_ - first : 0;
  }
  // The blank line may straddle the previous search's end: look again from three bytes back.
  const std::size_t from = searched_ > 3 ? searched_ - 3 : 0;
  const std::size_t blank = buffer_.find("\r\n\r\n", from);
  if (blank == std::string::npos) {
    searched_ = buffer_.size();
    if (buffer_.size() > kMaxHeaderBytes) {
      error_ = "a header section beyond " + std::to_string(kMaxHeaderBytes) + " bytes";
    }
    return std::nullopt;
  }
  const std::size_t headerEnd = blank + 4;
  if (headerEnd > kMaxHeaderBytes) {
    error_ = "a header section beyond " + std::to_string(kMaxHeaderBytes) + " bytes";
    return std::nullopt;
  }
  const LengthResult length =
      contentLength(std::string_view(buffer_).substr(0, blank), kMaxBodyBytes);
  if (length.error) {
    error_ = length.error;
    return std::nullopt;
  }
  // A message without Content-Length has no body.
  const std::size_t total = headerEnd + length.length.value_or(0);
  if (buffer_.size() < total) {
    searched_ = blank;  // the blank line is known; only the body is missing
    return std::nullopt;
  }
  std::string message = buffer_.substr(0, total);
  buffer_.erase(0, total);
  searched_ = 0;
  return message;
}

}  // namespace corvane
