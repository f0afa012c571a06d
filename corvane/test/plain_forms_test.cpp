// The direct scan of plain start lines and address values against the grammar: whatever text the
// scan takes, the grammar reads whole into the same record or the same address, display name and
// parameters. Checked on real traffic, on hand-made shapes at the edges of the plain form, and on
// every one-byte change of them.
#include "plain_forms.h"

#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifndef CORVANE_TEST_DATA
#error "CORVANE_TEST_DATA must name corvane/test/data"
#endif

namespace corvane {
namespace {

using plain::AddressHeader;

// Ties a start rule of the grammar to the kind of header the scan is told to expect. `byGrammar`
// parses by `name` and `byScan` branches on `header`, so a wrong pairing would compare two
// different readings.
struct Rule {
  const char* name;
  // Also settles the shape of the result: `fromTo` gives one address, while the other kinds give a
  // list of entries.
  AddressHeader header;
};
// The names are spelled as the grammar spells its rules, hence the underscore in Record_Route. The
// real-traffic test turns it back into the hyphen of the header on the wire.
constexpr Rule kRules[] = {{"From", AddressHeader::fromTo},
                           {"To", AddressHeader::fromTo},
                           {"Contact", AddressHeader::contact},
                           {"Record_Route", AddressHeader::recordRoute}};

// A readable form of everything an address holds, so that a difference shows in the failure.
std::string describe(const NameAddrHeader& header) {
  // The header must hold a URI, as the pointer is followed without a check.
  const URI& uri = *header.uri;
  std::string out = "display=" + header.display_name.value_or("<none>") + " scheme=" +
                    uri.scheme() + " user=" + uri.user.value_or("<none>") + " host=" +
                    uri.host() + " port=" + (uri.port ? std::to_string(*uri.port) : "<none>");
  // Parameters are written in the order the container yields them, so for the string comparison in
  // `agrees` that order counts too.
  for (const auto& [name, value] : uri.params()) out += " uri;" + name + "=" + value.value_or("<none>");
  // URI headers go in by name and number of values, not by the values themselves; `agrees`
  // compares the URIs with their own `==` as well.
  for (const auto& [name, values] : uri.headers()) out += " uri?" + name + "=" + std::to_string(values.size());
  for (const auto& [name, value] : header.params) out += " ;" + name + "=" + value.value_or("<none>");
  return out + (uri.isOpaque() ? " opaque" : "");
}

// The grammar's own reading, the scan out of the way: the entries (one for From and To), or
// none when the rules do not take the whole text.
std::optional<std::vector<MultiHeaderEntry>> byGrammar(std::string_view text, const Rule& rule) {
  GrammarParser parser;
  parser.setRecording(false);
  // For Contact and Record_Route the result is picked up from the record's `multi_header` below,
  // so the parser is told to put the entries there. From and To give their address as the value of
  // the parse.
  parser.setEntriesInRecord(rule.header != AddressHeader::fromTo);
  try {
    GrammarValue value = parser.parse(text, rule.name);
    // Success alone is not enough: a rule that stops before the end of the text has read just a
    // prefix. Comparing the end position with the length makes "whole text" part of the answer.
    if (!parser.success() || static_cast<std::size_t>(parser.end()) != text.size()) {
      return std::nullopt;
    }
    if (rule.header != AddressHeader::fromTo) return parser.data()->multi_header;
    if (!value.isNameAddr()) return std::nullopt;
    // The single address is wrapped as one entry whose raw text is the whole input, just as
    // `byScan` does, so `agrees` can treat all the rules alike.
    return std::vector<MultiHeaderEntry>{{std::string(text), value.nameAddr()}};
  } catch (const FormatException&) {
    // A format error means the grammar refuses the text, which is the same answer as an incomplete
    // parse. Other exceptions are not caught here and reach the test.
    return std::nullopt;
  }
}

// The scan's counterpart to `byGrammar`, with the same result shape. An empty optional here means
// that the scan declined the text, not that the text is malformed.
std::optional<std::vector<MultiHeaderEntry>> byScan(std::string_view text, const Rule& rule) {
  if (rule.header == AddressHeader::fromTo) {
    std::optional<GrammarValue> value = plain::fromTo(text);
    if (!value) return std::nullopt;
    // An `ASSERT_` macro cannot stand here, because it leaves by a plain `return` and this
    // function returns a value.
    EXPECT_TRUE(value->isNameAddr()) << text;
    return std::vector<MultiHeaderEntry>{{std::string(text), value->nameAddr()}};
  }
  // Filled by the scan through the reference. When the scan declines, the vector is dropped, so
  // entries it may have added before giving up are not seen by the caller.
  std::vector<MultiHeaderEntry> entries;
  if (!plain::entries(text, rule.header, entries)) return std::nullopt;
  return entries;
}

// Whether the scan reads a text as the grammar reads it: a success when it leaves the text to the
// grammar or takes it into the grammar's entries, else a failure naming the rule, the text and
// what differs. `taken`, when given, says whether the scan took the text.
testing::AssertionResult agrees(std::string_view text, const Rule& rule, bool* taken = nullptr) {
  const auto scanned = byScan(text, rule);
  // Set before the first return, so the caller can rely on it whether the result is a success or a
  // failure.
  if (taken) *taken = scanned.has_value();
  // Declining counts as agreement, so a scan that took nothing would pass this check on every
  // text. That is why the tests also use `takenAndAgreed` or count the texts taken.
  if (!scanned) return testing::AssertionSuccess();
  const auto grammar = byGrammar(text, rule);
  if (!grammar) {
    return testing::AssertionFailure()
           << rule.name << ": the scan took a text the grammar does not read whole: " << text;
  }
  // The sizes must match before the loop, which indexes both vectors by the grammar's count.
  if (scanned->size() != grammar->size()) {
    return testing::AssertionFailure() << rule.name << ": " << scanned->size()
                                       << " entries, the grammar reads " << grammar->size()
                                       << ": " << text;
  }
  // Differences are gathered over all entries instead of stopping at the first, so one failure
  // message shows everything that differs in the text.
  std::string differences;
  for (std::size_t i = 0; i < grammar->size(); ++i) {
    const MultiHeaderEntry& mine = (*scanned)[i];
    const MultiHeaderEntry& theirs = (*grammar)[i];
    const std::string entry = "\n  entry " + std::to_string(i) + " ";
    if (mine.raw != theirs.raw) {
      differences += entry + "raw \"" + mine.raw + "\", the grammar's \"" + theirs.raw + "\"";
    }
    if (describe(*mine.parsed) != describe(*theirs.parsed)) {
      differences += entry + "reads " + describe(*mine.parsed) + "\n  the grammar's " +
                     describe(*theirs.parsed);
    }
    // The objects' own equality is asked as well as the readable form, which leaves out some
    // details, such as the values of URI headers.
    if (!(*mine.parsed->uri == *theirs.parsed->uri)) differences += entry + "has another URI";
    if (!(mine.parsed->params == theirs.parsed->params)) {
      differences += entry + "has other parameters";
    }
    // Compares what each address writes back out, so that a value which came through the scan is
    // serialised like one from the grammar.
    if (mine.parsed->toString() != theirs.parsed->toString()) {
      differences += entry + "writes " + mine.parsed->toString() + ", the grammar's " +
                     theirs.parsed->toString();
    }
  }
  if (!differences.empty()) {
    return testing::AssertionFailure() << rule.name << ": " << text << differences;
  }
  return testing::AssertionSuccess();
}

// A success when the scan takes the text and reads it as the grammar reads it.
template <class Check>
testing::AssertionResult takenAndAgreed(std::string_view text, Check check) {
  // `check` is called with both arguments, because the default argument of a function such as
  // `viaAgrees` is lost once it is passed as a pointer. It must set `taken` itself; if it did not,
  // the text would be reported as left to the grammar.
  bool taken = false;
  testing::AssertionResult agreement = check(text, &taken);
  // A disagreement is returned first, so its detailed message is kept. The message about a text
  // left to the grammar is for texts on which the check itself succeeded.
  if (!agreement) return agreement;
  if (!taken) return testing::AssertionFailure() << "the scan left to the grammar: " << text;
  return agreement;
}

// Calls `check` once for every text one byte away from one of `values`: a byte left out, or one
// of `bytes` put in before it or in its place.
template <class Check>
void eachOneByteChange(const std::vector<std::string>& values, const std::string& bytes,
                       Check check) {
  // Different edits often give the same text: putting '.' before or after the dot of "1.2" gives
  // "1..2" both times. The set spans all the values, so neighbours they share are checked once as
  // well.
  std::set<std::string> tried;
  auto once = [&](const std::string& text) {
    if (tried.insert(text).second) check(text);
  };
  for (const std::string& value : values) {
    // Runs one position past the last byte so that bytes are also added at the end. There is
    // nothing to drop or replace there, and `substr(at + 1)` would throw, hence the two guards on
    // `at < value.size()`.
    for (std::size_t at = 0; at <= value.size(); ++at) {
      if (at < value.size()) once(value.substr(0, at) + value.substr(at + 1));
      // A value of n bytes and a set of m bytes give n + (n + 1) * m + n * m texts before
      // duplicates are dropped: 3 and 2 give 3 + 8 + 6 = 17. Long additions to the lists or to the
      // byte sets therefore cost a lot of parses.
      for (char b : bytes) {
        once(value.substr(0, at) + b + value.substr(at));
        // Replacing a byte by itself gives back the unchanged value, so a value that holds one of
        // `bytes` is itself among the texts tried.
        if (at < value.size()) once(value.substr(0, at) + b + value.substr(at + 1));
      }
    }
  }
}

// Calls `check` with the name and the value of every header line of the captured traffic.
template <class Check>
void eachCapturedHeader(Check check) {
  for (const char* file : {"/sip_header_corpus.txt", "/sip_message_corpus.txt"}) {
    // Binary mode keeps the bytes as they are in the file on every platform; the carriage return
    // of a CRLF line end is taken off by hand below.
    std::ifstream in(std::string(CORVANE_TEST_DATA) + file, std::ios::binary);
    // Ends this function, not the test that called it. The failure is recorded all the same, and
    // the caller goes on with whatever was read so far.
    ASSERT_TRUE(in) << file;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      // A status line such as "SIP/2.0 200 OK" has no colon and is skipped. A request line does
      // have one and is passed on under a name like "INVITE sip", which matches none of the
      // headers the callers look for. Once a colon is found the line is not empty, so `line[0]`
      // exists.
      if (colon == std::string::npos || line[0] == '#') continue;
      // Splits at the first colon, so the colons inside a URI or a port stay in the value.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      // The name goes out exactly as the file spells it, and the callers compare it byte for byte,
      // so a header written in another case or in a short form is passed over.
      check(line.substr(0, colon), value);
    }
  }
}

// Values of the four headers as peers send them, and at the edges of the plain form.
const std::vector<std::string>& shapes() {
  // Well-formed and malformed values stand side by side with no expected result, because the
  // grammar's reading is the reference. Each value is run under every address rule, whichever
  // header it resembles. A new edge case needs just a line here, and the one-byte test then covers
  // its neighbours too.
  static const std::vector<std::string> values = {
      "<sip:alice@pbx.example.com>",
      "\"Alice Liddell\" <sip:alice@pbx.example.com>;tag=ek2qizqzg8",
      "Alice Liddell <sip:alice@pbx.example.com>;tag=ek2qizqzg8",
      "Alice   Liddell   <sip:alice@pbx.example.com>",
      "\"\" <sip:alice@pbx.example.com>",
      "\"A \\\"quoted\\\" name\" <sip:alice@pbx.example.com>",
      "\"Ünïcode\" <sip:alice@pbx.example.com>",
      "sip <sip:alice@pbx.example.com>",
      "sales <SIP:Alice@PBX.Example.COM>",
      "sip:alice@pbx.example.com;tag=1iytppfta0",
      "SIPS:alice@pbx.example.com:5061;Tag=ABC;foo;bar=\"x y\"",
      "sip:pbx.example.com;transport=tcp",
      "sip:alice:secret@pbx.example.com",
      "sip:al%20ice@pbx.example.com",
      "sip:+15551234567@gw.example.com;user=phone",
      "<sip:+15551234567;npdi@gw.example.com;user=PHONE>",
      "<sip:alice@pbx.example.com;transport=UDP;lr;maddr=192.0.2.1>",
      "<sip:alice@pbx.example.com;Transport=UDP;LR=on;ttl=5>",
      "<sip:203.0.113.10;transport=ws;r2=on;lr=on;ftag=1iytppfta0>",
      "<sip:203.0.113.10;r2=on;lr=on;ftag=1iytppfta0>, <sip:198.51.100.1;lr>",
      "<sip:203.0.113.10;lr>,<sip:198.51.100.1;lr>",
      "<sip:203.0.113.10;lr> , <sip:198.51.100.1;lr>",
      "<sip:203.0.113.10;lr>,",
      "<sip:bob@198.51.100.20:5060;transport=udp>",
      "<sip:bob@198.51.100.20:65536>",
      "<sip:bob@198.51.100.20:123456>",
      "<sip:bob@198.51.100.20:>",
      "<sip:bob@256.1.1.1>",
      "<sip:bob@01.2.3.4>",
      "<sip:bob@1.2.3>",
      "<sip:bob@1.2.3.4.5>",
      "<sip:bob@1abc.example.com>",
      "<sip:bob@example.com.>",
      "<sip:bob@example..com>",
      "<sip:bob@example.123>",
      "<sip:bob@-example.com>",
      "<sip:bob@exa_mple-.com>",
      "<sip:bob@[2001:db8::1]:5060>",
      "<sip:bob@example.com?subject=hi>",
      "<sips:bob@example.com;method=INVITE>",
      "<tel:+15551234567>",
      "tel:+15551234567;tag=x",
      "<sip:alice@pbx.example.com> ;tag=x",
      "<sip:alice@pbx.example.com>; tag=x",
      "<sip:alice@pbx.example.com>;tag= x",
      "<sip:alice@pbx.example.com>;tag=\"x\"",
      "<sip:alice@pbx.example.com>;tag",
      "<sip:alice@pbx.example.com>;tag;tag=x;Tag=y;foo=1",
      "<sip:alice@pbx.example.com>;tagx=1",
      "<sip:alice@pbx.example.com>;",
      "<sip:alice@pbx.example.com>;tag=x junk",
      "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>;+sip.instance=\"<urn:uuid:f81d4fae-7dec-"
      "11d0-a765-00a0c91e6bf6>\";reg-id=1;expires=600",
      "<sip:alice@example.com>;expires=0600;q=0.5",
      "<sip:alice@example.com>;Expires=99999999999999999999999",
      "<sip:alice@example.com>;expires;q",
      "<sip:alice@example.com>;expires=",
      "<sip:alice@example.com>;Q=1;expiresx=2",
      "<sip:alice@example.com>;x=[2001:db8::1]",
      "*",
      "<sip:alice@example.com>\t;tag=x",
      "<sip:alice@example.com>;tag=a\r\n b",
      "Alice\t<sip:alice@example.com>",
      " <sip:alice@example.com>",
      "<sip:alice@example.com;;lr>",
      "<sip:alice@example.com;=x>",
      "<sip:alice@example.com;lrx>",
      "<sip:alice@example.com;lr=>",
      "<sip:alice@example.com;transport=>",
      "<sip:alice@example.com;transport=tcpx>",
      "<sip:alice@example.com;user=ipv6>",
      "<sip:alice@example.com;foo=%41>",
      "<sip:@example.com>",
      "<sip:+@example.com>",
      "<sip:alice;x=y@example.com>",
      "<sip:example.com;x=y@z.example.com>",
      "<sip:alice@example.com:5060:5061>",
      "<sipx:alice@example.com>",
      "sipx:alice@example.com",
      "s.x:alice@example.com",
      "<sip:alice@example.com>>",
      "<<sip:alice@example.com>",
      "\"Unclosed <sip:alice@example.com>",
      "Bob \"x\" <sip:alice@example.com>",
  };
  return values;
}

TEST(PlainAddressTest, EveryShapeTheScanTakesReadsAsTheGrammarReadsIt) {
  // Many of the texts are malformed on purpose; at this level, messages below an error stay out of
  // the test output.
  logger().setLevel(LogLevel::error);
  for (const Rule& rule : kRules) {
    for (const std::string& value : shapes()) EXPECT_TRUE(agrees(value, rule));
  }
}

// Catches a scan that has become too cautious: the agreement tests would still pass if it declined
// these values, but this one fails.
TEST(PlainAddressTest, TheUsualValuesAreTakenByTheScan) {
  // Not a matter of correctness but of what the scan is for: these take the short way.
  struct Case {
    const char* value;
    AddressHeader header;
  };
  const Case cases[] = {
      {"\"Alice Liddell\" <sip:alice@pbx.example.com>;tag=ek2qizqzg8", AddressHeader::fromTo},
      {"sip:alice@pbx.example.com;tag=1", AddressHeader::fromTo},
      {"<sip:bob@198.51.100.20:5060;transport=udp>", AddressHeader::contact},
      {"<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>;+sip.instance=\"<urn:uuid:f81d4fae-"
       "7dec-11d0-a765-00a0c91e6bf6>\";reg-id=1;expires=600",
       AddressHeader::contact},
      {"<sip:203.0.113.10;transport=ws;r2=on;lr=on;ftag=1iytppfta0>, <sip:198.51.100.1;lr>",
       AddressHeader::recordRoute},
  };
  for (const Case& c : cases) {
    // Finds the grammar rule for the header kind. The last branch is a fallback, so a case with a
    // kind other than these three would be parsed as Record_Route until a branch is added for it.
    const Rule rule{c.header == AddressHeader::fromTo ? "From"
                    : c.header == AddressHeader::contact ? "Contact"
                                                         : "Record_Route",
                    c.header};
    // The lambda binds the rule, since `takenAndAgreed` hands its check just the text and the
    // flag.
    EXPECT_TRUE(takenAndAgreed(c.value, [&rule](std::string_view text, bool* taken) {
      return agrees(text, rule, taken);
    }));
  }
}

TEST(PlainAddressTest, EveryOneByteChangeOfTheShapesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  // Mostly the separators, quotes and brackets that the shapes are built from, plus a letter and a
  // digit. The byte 0x80 is a UTF-8 continuation byte, which next to ASCII makes invalid UTF-8.
  eachOneByteChange(shapes(), std::string(" \t;,=\"<>:@%?[.-A0\\") + '\x80',
                    [](const std::string& text) {
                      // To reads as From does.
                      for (const Rule& rule : kRules) {
                        // To shares `AddressHeader::fromTo` with From, so the scan would do the
                        // same work again on a very large set of texts. The comparison goes
                        // through `std::string` because `==` on two `const char*` compares
                        // addresses, not characters.
                        if (rule.name == std::string("To")) continue;
                        EXPECT_TRUE(agrees(text, rule));
                      }
                    });
}

TEST(PlainAddressTest, RealTrafficReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  int taken = 0;
  eachCapturedHeader([&](const std::string& name, const std::string& value) {
    for (const Rule& rule : kRules) {
      // Maps the rule name to the header name used in the captured lines; for the other three
      // rules the two are the same.
      const std::string written =
          rule.name == std::string("Record_Route") ? "Record-Route" : rule.name;
      if (name != written) continue;
      bool scanned = false;
      EXPECT_TRUE(agrees(value, rule, &scanned));
      if (scanned) ++taken;
    }
  });
  // Without this the test would pass with nothing compared, for instance if no header name matched
  // or the scan declined every value.
  EXPECT_GT(taken, 0);
}

// Every field of a record in readable form (a URI by its parts), for a comparison that shows
// what differs.
std::string describe(const ParsedData& record) {
  // `recordAgrees` compares records by this text alone, so a field of `ParsedData` that is not
  // written here is not checked. A field added to the record has to be added here too.
  auto text = [](const std::optional<std::string>& value) { return value.value_or("<none>"); };
  // Takes `auto` so that one helper serves optional numbers of different types.
  auto number = [](const auto& value) { return value ? std::to_string(*value) : "<none>"; };
  std::string out = "host=" + text(record.host) + " port=" + number(record.port) +
                    " host_type=" + text(record.host_type) + " cseq=" + number(record.cseq) +
                    " method=" + text(record.method_text) + " reason=" + text(record.reason_phrase) +
                    " scheme=" + text(record.scheme) + " user=" + text(record.user) +
                    " status=" + number(record.status_code) + " display=" +
                    text(record.display_name) + " protocol=" + text(record.protocol) +
                    " branch=" + text(record.branch) + " tag=" + text(record.tag) +
                    " password=" + text(record.password) + " expires=" + number(record.expires);
  // URI headers and parameters are given here as counts; more about them shows in the `uri:` part
  // at the end when the record holds a URI.
  out += " uri_headers=" + std::to_string(record.uri_headers.size());
  out += " uri_params=" + (record.uri_params ? std::to_string(record.uri_params->size()) : "<none>");
  out += " params=" + (record.params ? std::to_string(record.params->size()) : "<none>");
  if (record.params) {
    for (const auto& [name, value] : *record.params) out += " ;" + name + "=" + value.toDebugString();
  }
  out += " entries=" + std::to_string(record.multi_header.size());
  out += " realm=" + text(record.realm) + " nonce=" + text(record.nonce) + " opaque=" +
         text(record.opaque) + " algorithm=" + text(record.algorithm) +
         " stale=" + (record.stale ? std::to_string(*record.stale) : "<none>") + " qop=";
  // Each item is followed by a comma, so the number of items shows as well: "auth" and "auth-int"
  // print as `qop=auth,auth-int,`, and an empty list as `qop=`.
  for (const auto& qop : record.qop) out += text(qop) + ",";
  for (const auto& [name, value] : record.auth_params) {
    out += " auth:" + name + "=" + value.toDebugString();
  }
  if (record.uri) {
    out += " uri: " + describe(NameAddrHeader(record.uri, std::nullopt));
  }
  return out;
}

// The grammar's record of the whole text by the start rule, in readable form; none when the
// rules do not take the whole text.
std::optional<std::string> recordByGrammar(std::string_view text, const char* rule) {
  GrammarParser parser;
  parser.setRecording(false);
  try {
    GrammarValue value = parser.parse(text, rule);
    // Three conditions in one: the rule matched, it reached the end of the text, and it gave a
    // record. The last must hold before `parsedData()` is read below.
    if (!parser.success() || static_cast<std::size_t>(parser.end()) != text.size() ||
        !value.isParsedData()) {
      return std::nullopt;
    }
    return describe(*value.parsedData());
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

using RecordScan = std::shared_ptr<ParsedData> (*)(std::string_view);

// Whether the scan reads a text into the record the grammar's `rule` reads: a success when it
// leaves the text to the grammar or reads the same record, else a failure naming the rule, the
// text and both records. `taken`, when given, says whether the scan took the text.
testing::AssertionResult recordAgrees(std::string_view text, const char* rule, RecordScan scan,
                                      bool* taken) {
  // A null record is how these scans say that they leave the text to the grammar.
  const std::shared_ptr<ParsedData> scanned = scan(text);
  if (taken) *taken = scanned != nullptr;
  // As in `agrees`, declining is a success and spares the slower parse; callers that need the scan
  // to take the text must look at `taken`.
  if (!scanned) return testing::AssertionSuccess();
  const std::optional<std::string> grammar = recordByGrammar(text, rule);
  if (!grammar) {
    return testing::AssertionFailure()
           << "the scan took a text the grammar's " << rule << " does not read whole: " << text;
  }
  // One string comparison covers the whole record, and the same strings then serve as the failure
  // message.
  if (describe(*scanned) != *grammar) {
    return testing::AssertionFailure() << rule << ": " << text << "\n  the scan reads    "
                                       << describe(*scanned) << "\n  the grammar reads "
                                       << *grammar;
  }
  return testing::AssertionSuccess();
}

// Fixes the rule and the scan that belong together, which gives the two-argument shape that
// `takenAndAgreed` expects. The default lets the loops call it with the text alone.
testing::AssertionResult startLineAgrees(std::string_view line, bool* taken = nullptr) {
  return recordAgrees(line, "Request_Response", &plain::startLine, taken);
}

const std::vector<std::string>& startLines() {
  // Requests and status lines share one list because a single grammar rule reads both. Near misses
  // stand next to good lines, such as a status line with and without the space after 200.
  static const std::vector<std::string> lines = {
      "NOTIFY sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws SIP/2.0",
      "INVITE sip:bob@pbx.example.com SIP/2.0",
      "REGISTER sip:pbx.example.com SIP/2.0",
      "register SIPS:PBX.example.com:5061;Transport=TLS SIP/2.0",
      "ACK sip:bob@198.51.100.20:5060;transport=udp;lr SIP/2.0",
      "FOO sip:bob@example.com SIP/2.0",
      "SIP sip:bob@example.com SIP/2.0",
      "SUBSCRIBE sip:bob@example.com SIP/3.11",
      "INVITE sip:bob@example.com?subject=x SIP/2.0",
      "INVITE tel:+15551234567 SIP/2.0",
      "INVITE sip:bob@[2001:db8::1] SIP/2.0",
      "INVITE  sip:bob@example.com SIP/2.0",
      "INVITE sip:bob@example.com SIP/2.0 ",
      "INVITE sip:bob@example.com SIP/2.",
      "INVITE sip:bob@example.com HTTP/1.1",
      "INVITE sip:bob@example.com",
      "SIP/2.0 200 OK",
      "SIP/2.0 401 Unauthorized",
      "sip/2.0 180 Ringing",
      "SIP/2.0 183 Session Progress",
      "SIP/2.0 200 ",
      "SIP/2.0 200",
      "SIP/2.0 2000 OK",
      "SIP/2.0 099 Odd",
      "SIP/2.0 200 O%4B",
      "SIP/2.0 200 Très bien",
      "SIP/2.0 200 OK \"quoted\" <x>",
      "SIP/2.0 200 OK\tab",
      "SIP/2.0\t200 OK",
  };
  return lines;
}

TEST(PlainStartLineTest, EveryLineTheScanTakesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  for (const std::string& line : startLines()) EXPECT_TRUE(startLineAgrees(line));
  // The loop above accepts declined lines, so these two make sure that one status line and one
  // request really go through the scan.
  EXPECT_TRUE(takenAndAgreed("SIP/2.0 200 OK", startLineAgrees));
  EXPECT_TRUE(takenAndAgreed("NOTIFY sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws SIP/2.0",
                             startLineAgrees));
}

TEST(PlainStartLineTest, EveryOneByteChangeOfTheLinesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  // The digit and the letters reach the method, version and status code, not just the separators:
  // adding '0' to "SIP/2.0 200 OK" can give a four-digit status, "SIP/2.0 2000 OK".
  eachOneByteChange(startLines(), std::string(" \t;/.:@%?[<\"A0s") + '\x80',
                    [](const std::string& text) { EXPECT_TRUE(startLineAgrees(text)); });
}

testing::AssertionResult viaAgrees(std::string_view value, bool* taken = nullptr) {
  return recordAgrees(value, "Via", &plain::via, taken);
}

const std::vector<std::string>& vias() {
  // The test below picks the second value by its index, so a value added before it changes which
  // one must be taken by the scan.
  static const std::vector<std::string> values = {
      "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921",
      "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921;rport=50412;received=192.0.2.7",
      "SIP/2.0/WSS df7jal23ls0d.invalid;rport;branch=z9hG4bK2785417",
      "SIP/2.0/UDP 203.0.113.10:5060;branch=z9hG4bK3f2a.0;Received=198.51.100.1;RPORT=5060",
      "sip/2.0/tcp Proxy.Example.COM:5061;Branch=ABC;x=\"quoted value\";y;z=1",
      "SIPS/2.0/TLS host.example.com;branch=a;branch;branch=b",
      "SIP/2.0/UDP host;branch=a;branch",
      "SIP/2.0/UDP 10.0.0.1.example.com;branch=a",
      "SIP/2.0/UDP 1abc.example.com;branch=a",
      "SIP/2.0/UDP 192.0.2.7:;branch=a",
      "SIP/2.0/UDP 192.0.2.7:123456;branch=a",
      "SIP/2.0/UDP [2001:db8::1]:5060;branch=a",
      "SIP/2.0/UDP host;received=[2001:db8::1]",
      "SIP/2.0/UDP host;received=::1",
      "SIP/2.0/UDP host;received=192.0.2.700",
      "SIP/2.0/UDP host;received=example.com",
      "SIP/2.0/UDP host;receivedx=1;rportx=2;branchx=3",
      "SIP/2.0/UDP host;rport=;branch=",
      "SIP/2.0/UDP host;rport=123456",
      "SIP/2.0/UDP host;ttl=16;maddr=224.0.0.1",
      "SIP/2.0/UDP host;branch=a, SIP/2.0/TCP other;branch=b",
      "SIP/2.0/UDP  host;branch=a",
      "SIP/2.0/UDP\thost;branch=a",
      "SIP / 2.0 / UDP host;branch=a",
      "SIP/2.0/UDP host ;branch=a",
      "SIP/2.0/UDP host;branch=a;",
      "SIP/2.0/UDP host;x=[::1]",
      "SIP/2.0/UDP host.;branch=a",
      "SIP/2.0/UDP host:5060:1;branch=a",
  };
  return values;
}

TEST(PlainViaTest, EveryValueTheScanTakesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  for (const std::string& value : vias()) EXPECT_TRUE(viaAgrees(value));
  // This value carries branch, rport and received together, so the scan has to take all three
  // parameters and not just a bare host.
  EXPECT_TRUE(takenAndAgreed(vias()[1], viaAgrees));
}

TEST(PlainViaTest, EveryOneByteChangeOfTheValuesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  // The 'r' is the first letter of both rport and received, so the changes include names that
  // nearly match them, such as "rrport".
  eachOneByteChange(vias(), std::string(" \t;,=\"/.:[%A0r") + '\x80',
                    [](const std::string& text) { EXPECT_TRUE(viaAgrees(text)); });
}

TEST(PlainViaTest, RealTrafficReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  int taken = 0;
  eachCapturedHeader([&](const std::string& name, const std::string& value) {
    // A plain `return` leaves the lambda for this line and the walk goes on with the next header.
    if (name != "Via") return;
    bool scanned = false;
    EXPECT_TRUE(viaAgrees(value, &scanned));
    if (scanned) ++taken;
  });
  // Declined values pass `viaAgrees`, so at least one must have been taken for the test to mean
  // anything.
  EXPECT_GT(taken, 0);
}

testing::AssertionResult challengeAgrees(std::string_view value, bool* taken = nullptr) {
  return recordAgrees(value, "WWW_Authenticate", &plain::challenge, taken);
}

const std::vector<std::string>& challenges() {
  // The first value is also used by index below as the one the scan must take, so new values
  // belong after it.
  static const std::vector<std::string> values = {
      "Digest realm=\"pbx.example.com\", nonce=\"ayDymmsg8W7IbL/rWprOZCrpZ+hi8jVI\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5, qop=\"auth\"",
      "Digest realm=\"kamailio\",nonce=\"Y2hhbGxlbmdl\",qop=\"auth,auth-int\",stale=TRUE",
      "digest REALM=\"x\", Nonce=\"y\", Algorithm=\"sha-256\", stale=false, Foo=bar, x=\"q v\"",
      "Digest realm=\"x\", domain=\"sip:a.example.com\", nonce=\"y\"",
      "Digest realm=x, nonce=\"y\"",
      "Digest realm= \"x\"",
      "Digest realm =\"x\"",
      "Digest realm=\"x\" , nonce=\"y\"",
      "Digest realm=\"x\",",
      "Digest realm=\"a\\\"b\"",
      "Digest realm=\"Ünï\"",
      "Digest qop=\"auth,\", realm=\"x\"",
      "Digest qop=\"auth\" , realm=\"x\"",
      "Digest qop=\"Auth\",qop=\"auth-int\"",
      "Digest realmx=\"x\", noncecount=1, stalex=true",
      "Digestive realm=\"x\"",
      "Digest\trealm=\"x\"",
      "Digest  realm=\"x\"",
      "Basic realm=\"x\"",
      "Digest stale=\"true\"",
      "Digest algorithm=",
  };
  return values;
}

TEST(PlainChallengeTest, EveryValueTheScanTakesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  for (const std::string& value : challenges()) EXPECT_TRUE(challengeAgrees(value));
  // A full challenge with realm, nonce, opaque, algorithm and qop, which the scan has to take and
  // not just agree on by declining.
  EXPECT_TRUE(takenAndAgreed(challenges()[0], challengeAgrees));
}

TEST(PlainChallengeTest, EveryOneByteChangeOfTheValuesReadsAsTheGrammarReadsIt) {
  logger().setLevel(LogLevel::error);
  // The comma, the quote and the backslash matter most here: a comma separates parameters but also
  // stands inside a quoted qop list, and a backslash before a quote changes where the string ends.
  eachOneByteChange(challenges(), std::string(" \t,=\"\\aQ0") + '\x80',
                    [](const std::string& text) { EXPECT_TRUE(challengeAgrees(text)); });
}

// Checks the results callers get, with expected values written out instead of taken from the
// grammar. It does not tell which of the two readers produced them.
TEST(PlainAddressTest, TheGrammarsEntryPointsGiveTheScannedValues) {
  // Through Grammar::parse and parseEntries, the forms callers use.
  const GrammarValue from =
      Grammar::parse("\"Alice\" <sip:alice@example.com>;tag=a1;foo=Bar", "From");
  ASSERT_TRUE(from.isNameAddr());
  // The parameters come out with foo before tag although the text has tag first, so `toString`
  // does not keep the order of the input. The value "Bar" keeps its capital.
  EXPECT_EQ(from.nameAddr()->toString(), "\"Alice\" <sip:alice@example.com>;foo=Bar;tag=a1");
  const std::vector<MultiHeaderEntry> routes =
      Grammar::parseEntries("<sip:192.0.2.1;lr>, <sip:p2.example.com;lr>", "Record_Route");
  // Fatal, because the lines below index the second entry.
  ASSERT_EQ(routes.size(), 2u);
  // An entry's raw text leaves out the comma and the space that separate it from the one before.
  EXPECT_EQ(routes[1].raw, "<sip:p2.example.com;lr>");
  EXPECT_EQ(routes[1].parsed->uri->host(), "p2.example.com");
  const GrammarValue contact = Grammar::parse("<sip:a@example.com>;expires=60", "Contact");
  // Through `Grammar::parse` a Contact is a list even when it holds one address, and each item is
  // a map with the text under "raw"; `parseEntries` gives `MultiHeaderEntry` objects instead.
  ASSERT_TRUE(contact.isList());
  ASSERT_EQ(contact.items().size(), 1u);
  const GrammarValue* raw = contact.items()[0].map().find("raw");
  // `find` gives a pointer, so a missing key has to stop the test before `raw` is followed.
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->text(), "<sip:a@example.com>;expires=60");
}

}  // namespace
}  // namespace corvane
