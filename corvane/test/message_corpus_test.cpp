// Real traffic, whole: every message of test/data/sip_message_corpus.txt (captured between
// Kamailio and SIPp by test/capture/capture_corpus.cpp: requests and responses, with and without
// bodies, compact forms) parses into the fields its own lines state, and so do a folded and a
// compact-named copy of each.
#include <corvane/parser.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "message_test_support.h"

#ifndef CORVANE_TEST_DATA
#error "CORVANE_TEST_DATA must name corvane/test/data"
#endif

namespace corvane {
namespace {

struct Captured {
  // The text after "=== " in the corpus, used to name the message in failure output.
  std::string exchange;
  std::string text;  // CR LF line ends, as on the wire
};

// A line that starts with "=== " opens a message and closes the one before it. Lines ahead of the
// first such line are skipped, because no exchange is set yet.
std::vector<Captured> loadMessages() {
  // Binary mode keeps the bytes as stored, without line end translation. getline removes the LF,
  // and finish puts CR LF in its place.
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/sip_message_corpus.txt", std::ios::binary);
  EXPECT_TRUE(in) << "the corpus file is missing";
  std::vector<Captured> out;
  std::vector<std::string> lines;
  std::string exchange;
  auto finish = [&] {
    // The first header line finds nothing collected, and this return keeps it from producing an
    // empty message.
    if (lines.empty()) return;
    // Just one line goes. A message without a body ends in its own empty line plus the separator,
    // and the former must stay to end the header section.
    lines.pop_back();  // the trace's empty line after each message
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    out.push_back({exchange, text});
    lines.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      finish();
      exchange = line.substr(4);
    } else if (!exchange.empty()) {
      lines.push_back(line);
    }
  }
  // No header line follows the last message, so it has to be closed here.
  finish();
  return out;
}

// What a message's own lines say, read without the parser.
struct Expected {
  bool response = false;
  std::string method;
  std::string callId;
  std::int64_t cseq = 0;
  // Optional, because a missing tag is a fact to check too: the parser must report none where the
  // line has none.
  std::optional<std::string> fromTag, toTag, viaBranch;
  // These count header lines, not comma-separated values within a line.
  std::size_t contacts = 0, recordRoutes = 0;
  std::string body;
};

std::string valueOf(const std::string& line) {
  // The cut is at the first colon, so a value such as "<sip:bob@host>" keeps its own colons.
  return std::string(utils::trim(line.substr(line.find(':') + 1)));
}

std::optional<std::string> match(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  // Group 1 is the value alone, without the ";tag=" or ";branch=" before it.
  return m[1].str();
}

// This reading is kept apart from the parser on purpose of the comparison: plain string searches
// give a second opinion. It expects unfolded lines and an empty line after the headers, so it is
// applied to the captured text and not to the folded copy.
Expected expectedOf(const std::string& text) {
  Expected e;
  const std::size_t headEnd = text.find("\r\n\r\n");
  e.body = text.substr(headEnd + 4);
  std::istringstream head(text.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  e.response = line.rfind("SIP/2.0 ", 0) == 0;
  // A request names its method in the first line. A status line has none, so for a response it is
  // taken from CSeq below: "2 REGISTER" gives 2 and REGISTER.
  if (!e.response) e.method = line.substr(0, line.find(' '));
  static const std::regex tag(";tag=([^;>\\s]+)");
  // The comma ends a branch as well, since one Via line may hold several values.
  static const std::regex branch(";branch=([^;,\\s]+)");
  while (std::getline(head, line)) {
    // getline splits at LF and leaves the CR. The last header line has none, because the head was
    // cut before its line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string name = utils::toLowerAscii(line.substr(0, line.find(':')));
    if (name == "call-id" || name == "i") e.callId = valueOf(line);
    if (name == "cseq") {
      std::istringstream cseq(valueOf(line));
      std::string method;
      cseq >> e.cseq >> method;
      if (e.response) e.method = method;
    }
    if (name == "from" || name == "f") e.fromTag = match(line, tag);
    if (name == "to" || name == "t") e.toTag = match(line, tag);
    // The first Via is the topmost one, and its branch is the one compared; later ones are passed
    // over.
    if ((name == "via" || name == "v") && !e.viaBranch) e.viaBranch = match(line, branch);
    if (name == "contact" || name == "m") ++e.contacts;
    if (name == "record-route") ++e.recordRoutes;
  }
  return e;
}

class MessageCorpusTest : public test::MessageTest {
 protected:
  void expectFields(const std::string& text, const Expected& e) {
    // The fixture's log is emptied so that the level check at the end covers this message alone.
    lines.clear();
    const auto message = parse(text);
    // A failed assertion leaves this helper but not the test that called it, so a caller that
    // needs the message has to check for itself.
    ASSERT_NE(message, nullptr) << text;
    EXPECT_EQ(message->status_code.has_value(), e.response);
    ASSERT_TRUE(message->method.has_value());
    EXPECT_EQ(SipMethodHelper::getName(*message->method), e.method);
    EXPECT_EQ(message->call_id, e.callId);
    EXPECT_EQ(message->cseq, e.cseq);
    EXPECT_EQ(message->from_tag, e.fromTag);
    EXPECT_EQ(message->to_tag, e.toTag);
    EXPECT_EQ(message->via_branch, e.viaBranch);
    ASSERT_NE(message->from, nullptr);
    ASSERT_NE(message->to, nullptr);
    // Headers are asked for by full name even when the text uses the compact one, so the names
    // must have been unified by the parser.
    EXPECT_EQ(message->getHeaders("Contact").size(), e.contacts);
    EXPECT_EQ(message->getHeaders("Record-Route").size(), e.recordRoutes);
    EXPECT_EQ(message->body, e.body);
    // Content-Length agreed with the body: no warning, no error.
    for (const auto& line : lines) {
      EXPECT_LT(line.level, LogLevel::warning) << line.message;
    }
  }
};

TEST_F(MessageCorpusTest, EveryMessageGivesTheFieldsItsLinesState) {
  const auto messages = loadMessages();
  // An empty or shortened corpus would let the loop below pass without checking much.
  ASSERT_GE(messages.size(), 17u);
  std::set<std::string> kinds;
  bool withBody = false, compact = false;
  for (const Captured& captured : messages) {
    SCOPED_TRACE(captured.exchange + "\n" + captured.text);
    const Expected e = expectedOf(captured.text);
    expectFields(captured.text, e);
    kinds.insert((e.response ? "response " : "request ") + e.method);
    withBody = withBody || !e.body.empty();
    // A compact Contact line is the sign that real compact traffic is in the corpus, besides the
    // copies made by compactNamed.
    compact = compact || captured.text.find("\r\nm: ") != std::string::npos;
  }
  EXPECT_TRUE(withBody);
  EXPECT_TRUE(compact);
  // Losing one of these kinds from the corpus would narrow the test silently, so each is required
  // by name.
  for (const char* kind :
       {"request REGISTER", "request INVITE", "request ACK", "request BYE", "request SUBSCRIBE",
        "request NOTIFY", "response REGISTER", "response INVITE", "response SUBSCRIBE"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind;
  }
}

// The line with every header value folded once: before its first ";" outside angle brackets
// and quotes (header parameters, Via parameters), the rest on a continuation line.
std::string folded(const std::string& text) {
  const std::size_t headEnd = text.find("\r\n\r\n");
  std::string out;
  // Folding starts after the first line, which is no header and may not be continued.
  std::size_t start = text.find("\r\n") + 2;
  out = text.substr(0, start);
  // headEnd is where the last header's line end begins, so the loop handles that header and stops
  // at the empty line.
  while (start < headEnd + 2) {
    const std::size_t end = text.find("\r\n", start);
    std::string line = text.substr(start, end - start);
    bool inAngle = false, inQuote = false;
    for (std::size_t i = line.find(':') + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') inQuote = !inQuote;
      if (!inQuote && c == '<') inAngle = true;
      if (!inQuote && c == '>') inAngle = false;
      // A ";" inside angle brackets belongs to the URI, as in "<sip:bob@host;transport=ws>", and
      // one inside quotes is plain text.
      if (c == ';' && !inAngle && !inQuote) {
        // "From: <sip:a@b>;tag=x" becomes "From: <sip:a@b>" and a next line of a tab and ";tag=x".
        // A header without such a ";" stays on one line.
        line.insert(i, "\r\n\t");
        break;
      }
    }
    out += line + "\r\n";
    start = end + 2;
  }
  return out + text.substr(headEnd + 2);
}

std::string compactNamed(const std::string& text) {
  // The line end in each pattern ties the name to the start of a line, so "To:" cannot match in
  // the middle of another header.
  static const std::vector<std::pair<std::string, std::string>> forms = {
      {"\r\nVia:", "\r\nv:"},
      {"\r\nFrom:", "\r\nf:"},
      {"\r\nTo:", "\r\nt:"},
      {"\r\nCall-ID:", "\r\ni:"},
      {"\r\nContact:", "\r\nm:"},
      {"\r\nContent-Length:", "\r\nl:"},
      {"\r\nContent-Type:", "\r\nc:"},
      {"\r\nEvent:", "\r\no:"},
      {"\r\nSession-Expires:", "\r\nx:"}};
  std::string out = text;
  const std::size_t headEnd = out.find("\r\n\r\n");
  for (const auto& [full, compact] : forms) {
    for (std::size_t at = out.find(full); at != std::string::npos && at < headEnd;
         at = out.find(full, at + 1)) {
      out.replace(at, full.size(), compact);
    }
  }
  return out;
}

TEST_F(MessageCorpusTest, FoldedAndCompactCopiesGiveTheSameFields) {
  for (const Captured& captured : loadMessages()) {
    // The expected fields come from the captured text, and both copies are measured against them.
    const Expected e = expectedOf(captured.text);
    const std::string fold = folded(captured.text);
    // If nothing had been folded, the check below would only repeat the plain test.
    ASSERT_NE(fold, captured.text);
    {
      SCOPED_TRACE("folded\n" + fold);
      expectFields(fold, e);
    }
    const std::string compact = compactNamed(captured.text);
    SCOPED_TRACE("compact\n" + compact);
    expectFields(compact, e);
    const auto message = parse(compact);
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->hasHeader("Via") && message->hasHeader("From") &&
                message->hasHeader("Call-ID"));
  }
}

TEST_F(MessageCorpusTest, ValuesTheStackReadsFromTheCapturedExchanges) {
  std::map<std::string, std::shared_ptr<IncomingMessage>> byStart;
  for (const Captured& captured : loadMessages()) {
    const auto message = parse(captured.text);
    ASSERT_NE(message, nullptr);
    // The start line alone is ambiguous, so CSeq is added: "SIP/2.0 200 OK / 2 REGISTER" is told
    // apart from the 200 of another request.
    const std::string start =
        captured.text.substr(0, captured.text.find("\r\n")) + " / " + *message->getHeader("CSeq");
    // emplace keeps the first message for a key, so a repeated one does not replace it.
    byStart.emplace(start, message);
  }
  // Returns the first match in key order. When there is none it records a failure and returns
  // null, and the caller's ASSERT_TRUE stops before the pointer is used.
  auto find = [&](const std::string& prefix) -> std::shared_ptr<IncomingMessage> {
    for (const auto& [start, message] : byStart) {
      if (start.rfind(prefix, 0) == 0) return message;
    }
    ADD_FAILURE() << "no message " << prefix;
    return nullptr;
  };

  const auto challenge = find("SIP/2.0 401 Unauthorized / 1 REGISTER");
  ASSERT_TRUE(challenge);
  const auto www = challenge->parseHeader("WWW-Authenticate");
  ASSERT_TRUE(www && www->isParsedData());
  EXPECT_EQ(www->parsedData()->realm, "quillmarsh.test");
  EXPECT_EQ(www->parsedData()->qop, (std::vector<std::optional<std::string>>{"auth"}));

  const auto registered = find("SIP/2.0 200 OK / 2 REGISTER");
  ASSERT_TRUE(registered);
  const auto contact = registered->parseHeader("Contact");
  ASSERT_TRUE(contact && contact->isNameAddr());
  // A Contact parameter is read as text, "600", while expires of the Subscription-State further
  // down is a number.
  EXPECT_EQ(contact->nameAddr()->getParam("expires"), "600");
  EXPECT_TRUE(contact->nameAddr()->getParam("pub-gruu").has_value());
  EXPECT_TRUE(contact->nameAddr()->getParam("temp-gruu").has_value());

  const auto invite = find("INVITE sip:bob@");
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->session_expires, 1800);
  EXPECT_EQ(invite->session_expires_refresher, "uac");
  EXPECT_EQ(invite->getHeader("Content-Type"), "application/sdp");
  EXPECT_EQ(invite->getHeader("Subject"), "Capture call");
  // The request URI belongs to IncomingRequest, hence the cast. It succeeds because the prefix
  // "INVITE " matches a request line and no status line.
  EXPECT_TRUE(std::dynamic_pointer_cast<IncomingRequest>(invite)->ruri->hasParam("transport"));

  const auto ringing = find("SIP/2.0 180 Ringing");
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->getHeader("Content-Length"), "0");
  EXPECT_EQ(ringing->getHeaders("Contact").size(), 1u);

  const auto notify = find("NOTIFY sip:alice@");
  ASSERT_TRUE(notify);
  // Asserted apart from the message itself, since event is a pointer that the next line follows.
  ASSERT_NE(notify->event, nullptr);
  EXPECT_EQ(notify->event->event, "dialog");
  const auto state = notify->parseHeader("Subscription-State");
  ASSERT_TRUE(state && state->isParsedData());
  EXPECT_EQ(state->parsedData()->state, "active");
  EXPECT_EQ(state->parsedData()->expires, 600);
  EXPECT_NE(notify->body->find("<dialog-info"), std::string::npos);
}

}  // namespace
}  // namespace corvane
