/*
 * Builds SIP URIs from separate parts or from text, answers lookups on them and writes them out
 * again. Text goes through the grammar, which yields a finished object, while code that holds the
 * parts uses a constructor or the setters. The lookups fold a name the same way the setters do,
 * parameters to lower case and headers through headerize, so callers need not match the case.
 * Output starts in toAor, and toString appends parameters and headers to its result.
 */
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace detail {

// Leaves out CR and LF, so a stored part cannot break the line the URI is written into: "a\r\nb"
// comes out as "ab".
void appendPrintable(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

void appendParams(std::string& out, const UriParams& params) {
  for (const auto& [name, value] : params) {
    out.push_back(';');
    appendPrintable(out, name);
    if (value) {
      out.push_back('=');
      appendPrintable(out, *value);
    }
  }
}

void setParams(UriParams& target, UriParams params) {
  const bool lowerCase = std::all_of(params.begin(), params.end(), [](const auto& item) {
    return std::none_of(item.first.begin(), item.first.end(),
                        [](char c) { return c >= 'A' && c <= 'Z'; });
  });
  // The map may be taken over whole only while target holds nothing, since the move would discard
  // entries already there.
  if (target.empty() && lowerCase) {
    // The names are unique in the map, so setting them one by one would give this very map.
    target = std::move(params);
    return;
  }
  for (auto& [name, value] : params) target.set(utils::toLowerAscii(name), std::move(value));
}

}  // namespace detail

namespace {

// Whether the text holds an ASCII capital, tested eight bytes at a time (the last word overlaps
// the one before): most hosts the grammar gives are lower case already, and the test costs
// less than lower-casing them byte by byte.
bool hasAsciiCapital(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 8) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  }
  // Multiplying by this repeats a byte value in all eight bytes. The sums below stay inside their
  // byte, the largest being 0x7f + 0x3f = 0xbe, so no carry disturbs a neighbour. For 'Z' (0x5a)
  // they are 0x99 and 0x7f, high bit set and then clear, hence a capital; for '[' (0x5b) the
  // second is 0x80, hence none.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const auto capitals = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    // Per byte, with its high bit cleared: >= 'A' sets the high bit of low + 0x3f, > 'Z' that of
    // low + 0x25; a byte that had its high bit set is no ASCII capital.
    const std::uint64_t low = word & (0x7f * kOnes);
    return ((low + 0x3f * kOnes) & ~(low + 0x25 * kOnes) & ~word & (0x80 * kOnes)) != 0;
  };
  // Stops short of the final word, which the return below reads: with 11 bytes the loop tests 0 to
  // 7 and the return 3 to 10; with exactly 8 the loop does not run.
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    if (capitals(at)) return true;
  }
  return capitals(n - 8);
}

}  // namespace

URI::URI(std::optional<std::string> scheme, std::optional<std::string> user,
         std::optional<std::string> host, std::optional<int> port, UriParams params,
         const UriHeaders& headers)
    : user(std::move(user)), port(port) {
  setSchemeAndHost(scheme, host);
  if (!params.empty()) detail::setParams(params_, std::move(params));
  setHeaders(headers);
}

URI::URI(std::optional<std::string> scheme, std::optional<std::string> user,
         std::optional<std::string> host, std::optional<int> port, UriParamValues params,
         const UriHeaders& headers)
    : user(std::move(user)), port(port) {
  setSchemeAndHost(scheme, host);
  setParamValues(std::move(params));
  setHeaders(headers);
}

// Moves the text out of the caller's scheme, user and host, so they must not be relied on
// afterwards. A null params means no parameters, a missing scheme becomes "sip" and a missing host
// throws.
URI::URI(FromGrammar, std::optional<std::string>& scheme, std::optional<std::string>& user,
         std::optional<std::string>& host, std::optional<int> port, UriParamValues* params,
         const UriHeaders& headers)
    : user(std::move(user)),
      port(port),
      scheme_(scheme ? std::move(*scheme) : std::string("sip")),
      host_(checkedHost(host)) {
  if (hasAsciiCapital(host_)) utils::makeLowerAscii(host_);
  // The grammar records each name once and in lower case, so setting them one by one would
  // give this very map.
  if (params) params_ = std::move(*params).convertValues<std::optional<std::string>>(paramText);
  setHeaders(headers);
}

// Keeps the whole text in host_ with its case untouched; opaque_ then makes toAor and toString
// give that text alone, without the scheme in front.
URI::URI(Opaque, std::string_view scheme, std::string text)
    : scheme_(utils::toLowerAscii(scheme)), host_(std::move(text)), opaque_(true) {
  if (scheme_.empty() || host_.empty()) throw AssertionError("missing or invalid \"uri\" text");
}

const std::string& URI::emptyText() {
  static const std::string empty;
  return empty;
}

// An absent value becomes nullopt, which appendParams later prints as a bare name without an
// equals sign.
std::optional<std::string> URI::paramText(GrammarValue& value) {
  if (value.isAbsent()) return std::nullopt;
  if (value.isText()) return value.takeText();
  return value.toText();
}

void URI::setParamValues(UriParamValues&& params) {
  if (params.empty()) return;
  detail::setParams(params_,
                    std::move(params).convertValues<std::optional<std::string>>(paramText));
}

void URI::setHeaders(const UriHeaders& headers) {
  for (const auto& [name, values] : headers) setHeader(name, values);
}

// Call it once per argument: the optional stays engaged after the move, so a second call would
// pass the check and return moved-from text.
std::string URI::checkedHost(std::optional<std::string>& host) {
  if (!host) throw AssertionError("missing or invalid \"host\" parameter");
  return std::move(*host);
}

void URI::setSchemeAndHost(std::optional<std::string>& scheme, std::optional<std::string>& host) {
  host_ = checkedHost(host);
  scheme_ = scheme ? std::move(*scheme) : std::string("sip");
  utils::makeLowerAscii(host_);
}

void URI::setScheme(std::string_view scheme) {
  scheme_ = utils::toLowerAscii(scheme);
}

void URI::setParam(std::string_view name, std::optional<std::string> value) {
  params_.set(utils::toLowerAscii(name), std::move(value));
}

void URI::setParam(std::string_view name, const GrammarValue& value) {
  setParam(name, value.isAbsent() ? std::nullopt : std::optional<std::string>(value.toText()));
}

// Gives nullopt both for a name that is not there and for one stored without a value; hasParam
// tells the two apart.
std::optional<std::string> URI::getParam(std::string_view name) const {
  const auto* value = params_.find(utils::toLowerAscii(name));
  return value ? *value : std::nullopt;
}

bool URI::hasParam(std::string_view name) const {
  return params_.contains(utils::toLowerAscii(name));
}

void URI::setHeader(std::string_view name, std::string value) {
  headers_.set(utils::headerize(name), std::vector<std::string>{std::move(value)});
}

void URI::setHeader(std::string_view name, std::vector<std::string> values) {
  headers_.set(utils::headerize(name), std::move(values));
}

const std::vector<std::string>* URI::getHeader(std::string_view name) const {
  return headers_.find(utils::headerize(name));
}

bool URI::hasHeader(std::string_view name) const {
  return headers_.contains(utils::headerize(name));
}

std::string URI::toAor(bool showPort) const {
  std::string out;
  if (opaque_) {
    detail::appendPrintable(out, host_);
    return out;
  }
  detail::appendPrintable(out, scheme_);
  out.push_back(':');
  if (user) {
    detail::appendPrintable(out, utils::escapeUser(*user));
    out.push_back('@');
  }
  detail::appendPrintable(out, host_);
  if (showPort && port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::string URI::toString() const {
  std::string out = toAor(true);
  if (opaque_) return out;
  detail::appendParams(out, params_);
  bool first = true;
  for (const auto& [name, values] : headers_) {
    for (const auto& value : values) {
      // The first value written gets the question mark, also across several values of one name:
      // X-A with 1 and 2 gives "?X-A=1&X-A=2". A name with an empty list writes nothing and leaves
      // the question mark to the next.
      out.push_back(first ? '?' : '&');
      first = false;
      detail::appendPrintable(out, utils::headerize(name));
      out.push_back('=');
      detail::appendPrintable(out, value);
    }
  }
  return out;
}

namespace {

// Failure comes back as nullptr, both when the grammar throws and when its result is not a URI, so
// callers test the pointer and need no try block.
std::shared_ptr<URI> parseUri(std::string_view text, bool whole) {
  try {
    GrammarValue value =
        whole ? Grammar::parseWhole(text, "SIP_URI") : Grammar::parse(text, "SIP_URI");
    if (value.isUri()) return value.uri();
  } catch (const std::exception&) {
    // A text the grammar rejects, or a user part whose escapes are not UTF-8.
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<URI> URI::parse(std::string_view text) {
  return parseUri(text, false);
}

std::shared_ptr<URI> URI::parseWhole(std::string_view text) {
  return parseUri(text, true);
}

}  // namespace corvane
