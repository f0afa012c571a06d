// The user agent against a scripted peer: requests written onto a fake socket go through the real
// transport, the parser, the sanity checks and the routing table; what the user agent answers
// is read back from the socket. Timers run on the manual clock.
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/event_manager/options_events.h>
#include <corvane/event_manager/register_events.h>
#include <corvane/event_manager/transport_events.h>
#include <corvane/subscriber.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include <functional>

#include "core_test_support.h"
#include "scripted_peer_support.h"
#include "ua_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;

// Counts the calls the user agent makes on its registrator and sends nothing itself, so a test
// reads from the counters when the agent asked for a registration or reported a lost transport. It
// reports itself as not registered whatever was called before.
class RecordingRegistrator final : public RegistratorRole {
 public:
  void register_() override { ++registrations; }
  void close() override { ++closes; }
  void onTransportClosed() override { ++transportClosed; }
  // The future is completed before it is returned, so a caller that waits for the result gets true
  // at once and no timer or network answer is needed.
  Future<bool> unregister() override {
    ++unregistrations;
    Future<bool> done;
    done.complete(true);
    return done;
  }
  bool isRegistered() const override { return false; }
  int registrations = 0;
  int unregistrations = 0;
  int closes = 0;
  int transportClosed = 0;
};

// Builds a started and connected user agent for alice over a fake socket, with the manual clock
// installed. Tests write requests through `peer`, read the answers back from it and move time by
// hand; nothing happens later unless the clock is advanced.
class UATest : public SeededCore {
 protected:
  // The order matters: the base sets up its part first, the agent is then built and started, and
  // `socket->open()` plays the connection being made. Until that call the agent is not `ready`, so
  // the assertion guards the tests that send requests straight away.
  void SetUp() override {
    SeededCore::SetUp();
    ua = aliceOver(socket, TransportType::WS, "pbx.example.com", made);
    ua->start();
    socket->open();
    ASSERT_EQ(ua->status(), UAStatus::ready);
  }
  // Without this listener an INVITE is refused with 405, as the routing table test shows. Tests
  // that need a ringing call must therefore call this first. Sessions handed to the application
  // collect in `announced`, those built by the factory in `made`.
  void listenForSessions() {
    ua->on<EventNewRTCSession>(
        [this](const EventNewRTCSession& e) { announced.push_back(e.session); });
  }
  // Branch and Call-ID both come from the argument, so two different arguments give two separate
  // transactions: "call-msg-1" gives the branch "z9hG4bKcall-msg-1". The branch must be built
  // before the next line moves `call_id` away.
  PeerRequest message(std::string call_id) const {
    PeerRequest r;
    r.method = "MESSAGE";
    r.branch = "z9hG4bK" + call_id;
    r.call_id = std::move(call_id);
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = "hello";
    return r;
  }
  // An OPTIONS through a client transaction of its own; the status codes of the responses that
  // reach the transaction go to `codes`.
  std::shared_ptr<NonInviteClientTransaction> sendOptions(std::vector<std::int64_t>& codes) {
    // The handler keeps a reference to the caller's vector, so `codes` has to outlive the
    // transaction. Tests declare it before they call this helper.
    auto handlers = std::make_shared<EventManager>();
    handlers->on<EventOnReceiveResponse>(
        [&codes](const EventOnReceiveResponse& e) { codes.push_back(*e.response->status_code); });
    auto request = std::make_shared<OutgoingRequest>(
        SipMethod::OPTIONS, URI::parse("sip:bob@pbx.example.com"), ua.get());
    auto transaction = NonInviteClientTransaction::create(ua.get(), ua->transport(), request,
                                                          std::move(handlers));
    transaction->send();
    return transaction;
  }
  // Branch and Call-ID are fixed, so sending `invite()` twice is a retransmission and
  // `invite().as("CANCEL")` aims at the same transaction. A test that wants a second call has to
  // change the Call-ID, and normally the branch as well.
  PeerRequest invite() const {
    PeerRequest r;
    r.method = "INVITE";
    r.branch = "z9hG4bKinvite1";
    r.call_id = "call-invite-1";
    return r;
  }

  // Declaration order is also lifetime order here. `useClock` refers to `clock` and `peer` to
  // `*socket`, so each comes after what it refers to. `ua` stands last and is therefore released
  // first, while the clock, the socket and the session lists still exist.
  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  ScriptedPeer peer{*socket};
  std::vector<std::shared_ptr<FakeSession>> made;
  std::vector<std::shared_ptr<RTCSession>> announced;
  std::shared_ptr<UA> ua;
};

// `received()` hands over what was sent since the previous read, which is why the size is 1 both
// times and not 2 after the MESSAGE. With no listener for messages the agent refuses with 405 and
// keeps no applicant behind.
TEST_F(UATest, OptionsGets200AndMessage405WithoutListeners) {
  peer.send(PeerRequest{});
  auto answers = peer.received();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].startLine, "SIP/2.0 200 OK");
  EXPECT_TRUE(answers[0].header("Allow").has_value());

  peer.send(message("call-msg-1"));
  answers = peer.received();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusCode(), 405);
  EXPECT_TRUE(ua->applicants().empty());
}

// The order of events is what counts: the applicant is registered before the handler runs, the 200
// is written after it returns, and the applicant is gone once the message is answered. The handler
// can therefore still find its message in `applicants()`.
TEST_F(UATest, AListenedMessageIsAnnouncedThenAnswered200AndTheApplicantLeaves) {
  std::vector<EventNewMessage> seen;
  std::size_t sentDuringHandler = 0;
  // The handler records how much the socket had sent at that moment. If the 200 went out before
  // the handlers ran, `sentDuringHandler` would be one more than `before`.
  ua->on<EventNewMessage>([&](const EventNewMessage& e) {
    seen.push_back(e);
    sentDuringHandler = socket->sent.size();
    EXPECT_EQ(ua->applicants().size(), 1u);
  });
  int optionsSeen = 0;
  // This handler throws on purpose after counting the call. The exception must neither reach
  // `peer.send` nor stop the 200 to the OPTIONS sent further down.
  ua->on<EventNewOptions>([&](const EventNewOptions& e) {
    ++optionsSeen;
    EXPECT_TRUE(e.options);
    throw std::runtime_error("a handler that fails");
  });

  const std::size_t before = socket->sent.size();
  peer.send(message("call-msg-2"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].originator, Originator::remote);
  ASSERT_TRUE(seen[0].message);
  EXPECT_EQ(seen[0].message->direction(), Direction::incoming);
  EXPECT_EQ(seen[0].request->body, "hello");
  EXPECT_EQ(sentDuringHandler, before) << "answered only after the handlers ran";
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  EXPECT_TRUE(ua->applicants().empty());

  // A failing handler is logged by the bus; the OPTIONS is answered all the same.
  PeerRequest options = message("call-opt-2").as("OPTIONS");
  options.body.clear();
  peer.send(options);
  EXPECT_EQ(optionsSeen, 1);
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
}

// The rows cover a user that is not ours (404) and a URI scheme that does not fit the connection
// (416). An ACK for a foreign user gets silence, because SIP never answers an ACK.
TEST_F(UATest, RequestsNotForUsAreAnsweredStatelessly) {
  struct Case {
    std::string method;
    std::string ruri;
    std::optional<int> code;  // none: nothing is sent
  };
  // The counter gives each row its own branch and Call-ID, so no row can be taken for a
  // retransmission of an earlier one.
  int n = 0;
  for (const Case& c : {Case{"OPTIONS", "sip:carol@pbx.example.com", 404},
                        Case{"INVITE", "sip:carol@pbx.example.com", 404},
                        Case{"ACK", "sip:carol@pbx.example.com", std::nullopt},
                        Case{"OPTIONS", "sips:alice@pbx.example.com", 416},
                        Case{"MESSAGE", "sips:alice@pbx.example.com", 416}}) {
    SCOPED_TRACE(c.method + " " + c.ruri);
    PeerRequest r;
    r.method = c.method;
    r.ruri = c.ruri;
    r.branch = "z9hG4bKforeign" + std::to_string(++n);
    r.call_id = "call-foreign-" + std::to_string(n);
    peer.send(r);
    const auto answers = peer.received();
    // An empty `code` means silence is the expected result. The row ends here, since there is no
    // answer to inspect.
    if (!c.code) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].statusCode(), *c.code);
    // Stateless: no transaction absorbs a second copy.
    EXPECT_EQ(ua->transactions().countTransactions(), 0u);
  }
  // The contact user is ours too.
  PeerRequest r;
  // The address is put together from the contact's user and `via_host` and not from alice's own
  // address. A peer that has learned the contact sends its requests there, so a 404 here would cut
  // it off.
  r.ruri = "sip:" + *ua->contact().uri->user + "@" + ua->configuration().via_host;
  peer.send(r);
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
}

// What a carrier gateway or a broken peer sends: each request the user agent cannot or must
// not take gets RFC 3261's answer (stateless, before any transaction), or nothing where no
// answer can be addressed; a request of another URI scheme in From and To is a call like any.
TEST_F(UATest, RequestsItCannotTakeGetRfc3261sAnswer) {
  // A listener is present, so a refusal in this table comes from the faulty request and not from
  // the absence of anyone to take a call.
  listenForSessions();
  struct Case {
    std::string name;
    std::function<std::string(PeerRequest&)> shape;  // edits the request, or gives a whole text
    std::optional<std::string> statusLine;           // none: nothing is sent
    std::optional<std::string> extraLine{};          // a header line the answer must carry
  };
  // Replaces one header line in the finished text. The search starts with the line break, so "To"
  // cannot match inside another line. The header has to be present. A value may hold a line break
  // of its own: "Call-ID" with `r.call_id + "\r\nFrom: <sip:eve@x>"` leaves the Call-ID intact and
  // adds a second From line behind it.
  const auto line = [](std::string text, std::string_view name, std::string value) {
    const std::size_t at = text.find("\r\n" + std::string(name) + ": ");
    const std::size_t end = text.find("\r\n", at + 2);
    return text.replace(at + 2, end - at - 2, std::string(name) + ": " + value);
  };
  // Erases from the line break in front of the header up to the one that ends it, so one break
  // remains and the neighbouring lines stay separate. As with `line`, the header must be in the
  // text.
  const auto without = [](std::string text, std::string_view name) {
    const std::size_t at = text.find("\r\n" + std::string(name) + ": ");
    return text.erase(at, text.find("\r\n", at + 2) - at);
  };
  // Rows either edit `r` and return its text or rework the finished text. The second way is needed
  // for what `PeerRequest` would not write by itself, such as a header that appears twice.
  const std::vector<Case> cases = {
      {"request line that does not parse",
       [&](PeerRequest& r) {
         const std::string text = r.text();
         // The new request line names INVITE while the CSeq below it still says OPTIONS. The
         // answer complains about the request line, so that check comes before the comparison of
         // the two methods.
         return "INVITE <sip:alice@pbx.example.com> SIP/2.0" + text.substr(text.find("\r\n"));
       },
       "SIP/2.0 400 Malformed Request-Line"},
      {"Max-Forwards that does not parse",
       [&](PeerRequest& r) { return line(r.text(), "Max-Forwards", "seventy"); },
       "SIP/2.0 400 Malformed Max-Forwards header"},
      {"Contact that does not parse",
       [&](PeerRequest& r) {
         // The Contact stops in the middle of its URI, with neither a host nor a closing bracket.
         r.headers = {{"Contact", "<sip:bob@"}};
         return r.text();
       },
       "SIP/2.0 400 Malformed Contact header"},
      {"Content-Length that does not parse",
       [&](PeerRequest& r) { return line(r.text(), "Content-Length", "ten"); },
       "SIP/2.0 400 Malformed Content-Length header"},
      // An RFC 2543 peer sends no Max-Forwards: the request is taken (RFC 3261 8.2, 20.22).
      {"Max-Forwards missing", [&](PeerRequest& r) { return without(r.text(), "Max-Forwards"); },
       "SIP/2.0 200 OK"},
      // A From or To that does not parse is answered from its text as it came. (A missing
      // Call-ID and a CSeq that does not parse: TortureRequestsGetTheAnswersOfRfc4475And5118.)
      {"From that does not parse", [&](PeerRequest& r) { return line(r.text(), "From", "<>"); },
       "SIP/2.0 400 Malformed From header"},
      {"To that does not parse", [&](PeerRequest& r) { return line(r.text(), "To", "sip:"); },
       "SIP/2.0 400 Malformed To header"},
      // A header that a request carries once, written twice (RFC 4475 3.1.2.19).
      {"two From lines",
       [&](PeerRequest& r) { return line(r.text(), "Call-ID", r.call_id + "\r\nFrom: <sip:eve@x>"); },
       "SIP/2.0 400 Multiple From headers"},
      {"two To lines",
       [&](PeerRequest& r) { return line(r.text(), "Call-ID", r.call_id + "\r\nt: <sip:eve@x>"); },
       "SIP/2.0 400 Multiple To headers"},
      {"two Call-ID lines",
       [&](PeerRequest& r) { return line(r.text(), "CSeq", "1 OPTIONS\r\ni: other-call"); },
       "SIP/2.0 400 Multiple Call-ID headers"},
      {"two CSeq lines",
       [&](PeerRequest& r) { return line(r.text(), "Call-ID", r.call_id + "\r\nCSeq: 2 OPTIONS"); },
       "SIP/2.0 400 Multiple CSeq headers"},
      {"two Max-Forwards lines",
       [&](PeerRequest& r) { return line(r.text(), "Call-ID", r.call_id + "\r\nMax-Forwards: 9"); },
       "SIP/2.0 400 Multiple Max-Forwards headers"},
      {"two equal Content-Length lines",
       [&](PeerRequest& r) { return line(r.text(), "Call-ID", r.call_id + "\r\nContent-Length: 0"); },
       "SIP/2.0 400 Multiple Content-Length headers"},
      {"another SIP version",
       [&](PeerRequest& r) {
         std::string text = r.text();
         // The search includes the line break, so it finds the version at the end of the request
         // line and not the "SIP/2.0" of the Via, which is followed by "/WSS". Seven characters
         // are replaced and the break stays.
         return text.replace(text.find("SIP/2.0\r\n"), 7, "SIP/3.0");
       },
       "SIP/2.0 505 Version Not Supported"},
      {"Request-URI of a scheme it does not serve",
       [&](PeerRequest& r) {
         // A tel URI is refused as the Request-URI only. In From and To it is accepted, as
         // ACallFromATelUriRingsAndItsCallerIsKept shows.
         r.ruri = "tel:+15551234567";
         return r.text();
       },
       "SIP/2.0 416 Unsupported URI Scheme"},
      {"Require of an option it does not support",
       [&](PeerRequest& r) {
         // Three options are required and two come back in Unsupported. `timer` is left out
         // because the agent supports it, and the uneven spacing of the request is not carried
         // over: the answer reads "100rel,precondition".
         r.headers = {{"Require", "timer, 100rel,precondition"}};
         return r.text();
       },
       "SIP/2.0 420 Bad Extension", "Unsupported: 100rel,precondition"},
      {"CSeq method other than the request's",
       [&](PeerRequest& r) { return line(r.text(), "CSeq", "1 BYE"); },
       "SIP/2.0 400 CSeq method does not match the request method"},
      {"CSeq number above 2^31 - 1",
       [&](PeerRequest& r) { return line(r.text(), "CSeq", "2147483648 " + r.method); },
       "SIP/2.0 400 CSeq number out of range"},
      {"CSeq number beyond 64 bits",
       [&](PeerRequest& r) { return line(r.text(), "CSeq", "99999999999999999999 " + r.method); },
       "SIP/2.0 400 CSeq number out of range"},
      // A method it does not know is not implemented (RFC 3261 21.5.2); 405 is for one it knows.
      {"a method it does not know",
       [&](PeerRequest& r) {
         // PUBLISH is a real SIP method but not one the agent implements, hence 501. The REFER row
         // further down is known to it and gets 405 with the list of allowed methods.
         r.method = "PUBLISH";
         return r.text();
       },
       "SIP/2.0 501 Not Implemented"},
      {"a method it knows but does not take outside a dialog",
       [&](PeerRequest& r) {
         r.method = "REFER";
         return r.text();
       },
       "SIP/2.0 405 Method Not Allowed", "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY"},
      // An ACK is never answered, whatever is wrong with it.
      {"ACK with a Require it does not support",
       [&](PeerRequest& r) {
         // The same unsupported option would earn any other request a 420. For an ACK the check
         // must end in silence, as a response to an ACK has no transaction waiting for it.
         r.method = "ACK";
         r.headers = {{"Require", "100rel"}};
         return r.text();
       },
       std::nullopt},
      {"ACK in another SIP version",
       [&](PeerRequest& r) {
         r.method = "ACK";
         std::string text = r.text();
         return text.replace(text.find("SIP/2.0\r\n"), 7, "SIP/3.0");
       },
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRequest r;
    // Branch and Call-ID are set before `shape` runs, because `shape` turns `r` into text. It
    // takes `r` by reference, so the checks below see its edits too.
    r.branch = "z9hG4bKbad" + std::to_string(++n);
    r.call_id = "call-bad-" + std::to_string(n);
    const std::string text = c.shape(r);
    peer.send(text);
    const auto answers = peer.received();
    EXPECT_TRUE(made.empty()) << "no request here reaches a session";
    if (!c.statusLine) {
      EXPECT_TRUE(answers.empty()) << (answers.empty() ? "" : answers[0].startLine);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_EQ(answers[0].startLine, *c.statusLine);
    // Addressed as the request came: its Via, Call-ID and CSeq, and a To tag of ours.
    EXPECT_EQ(answers[0].header("Via").value_or(""), "SIP/2.0/WSS peer.invalid;branch=" + r.branch);
    EXPECT_EQ(answers[0].header("Call-ID").value_or(""), r.call_id);
    // Only the presence of a tag is checked, since the agent chooses its value. The request had no
    // To tag, so the one found here was added by the answer.
    EXPECT_NE(answers[0].header("To").value_or("").find(";tag="), std::string::npos);
    if (c.extraLine) {
      // Splits the expected line at its first ": ". For "Unsupported: 100rel,precondition" the
      // name is "Unsupported" and the value starts two characters after the colon. A missing
      // header reads as "-", which no row expects.
      const std::size_t colon = c.extraLine->find(": ");
      EXPECT_EQ(answers[0].header(c.extraLine->substr(0, colon)).value_or("-"),
                c.extraLine->substr(colon + 2));
    }
  }
  // The clock stands still throughout this test, so transactions that have sent their final answer
  // are still counted. A refusal that created a transaction by mistake would raise the number
  // above 3.
  EXPECT_EQ(ua->transactions().countTransactions(), 3u)
      << "only the OPTIONS without Max-Forwards, PUBLISH and REFER got a transaction";
}

// One row per answer RFC 3261 (with RFC 4475 and RFC 5118) asks of a user agent for a request
// that is odd but answerable: the answer on the wire, the header that shows why, and whether the
// request went on to ring.
TEST_F(UATest, EachOddRequestGetsTheAnswerTheRfcsAskFor) {
  // The listener lets the row with the RFC 2543 INVITE ring. For the other rows it makes the
  // unchanged session count meaningful.
  listenForSessions();
  const auto line = [](std::string text, std::string_view name, std::string value) {
    const std::size_t at = text.find("\r\n" + std::string(name) + ": ");
    const std::size_t end = text.find("\r\n", at + 2);
    return text.replace(at + 2, end - at - 2, std::string(name) + ": " + value);
  };
  const auto without = [](std::string text, std::string_view name) {
    const std::size_t at = text.find("\r\n" + std::string(name) + ": ");
    return text.erase(at, text.find("\r\n", at + 2) - at);
  };
  // A header line put in front of the empty line.
  const auto adding = [](std::string text, std::string_view header) {
    // The offset of 2 puts the new line after the line break of the last header and before the
    // empty line. "Content-Length: 0" followed by the empty line thus becomes "Content-Length: 0",
    // "l: 5", empty line. `header` is given without its own break.
    return text.insert(text.find("\r\n\r\n") + 2, std::string(header) + "\r\n");
  };
  struct Case {
    std::string name;
    std::function<std::string(PeerRequest&)> shape;
    // An INVITE may first get a 100, so rows state the last answer and the loop looks at
    // `answers.back()`.
    std::string statusLine;                             // of the last answer
    std::optional<std::pair<std::string, std::string>> header{};  // a line that answer carries
    bool rings = false;                                 // a session took the request
  };
  const std::vector<Case> cases = {
      {"a method that is no token we implement",
       [](PeerRequest& r) {
         r.method = "NEWMETHOD";
         return r.text();
       },
       "SIP/2.0 501 Not Implemented"},
      {"two different Content-Length values",
       [&](PeerRequest& r) { return adding(r.text(), "l: 5"); },
       "SIP/2.0 400 Multiple Content-Length headers"},
      {"a Via whose sent-by cannot be read",
       [&](PeerRequest& r) {
         // The expected Via spells out the branch z9hG4bKodd3 because this is the third row and
         // the loop numbers branches by position. A row added or moved in front of it changes that
         // number, and the expectation has to follow.
         return line(r.text(), "Via", "SIP/2.0/WSS peer..invalid:port;branch=" + r.branch);
       },
       "SIP/2.0 400 Malformed Via header",
       std::pair<std::string, std::string>{"Via", "SIP/2.0/WSS peer..invalid:port;branch=z9hG4bKodd3"}},
      {"an INVITE with an SDP offer whose Accept leaves out application/sdp",
       [](PeerRequest& r) {
         r.method = "INVITE";
         // The Accept header names application/sdp but gives it q=0, which in SIP means "not
         // acceptable". Looking for the name alone would let the INVITE ring. The 406 lists in its
         // own Accept what the agent can produce.
         r.headers = {{"Accept", "text/plain, application/sdp;q=0"},
                      {"Content-Type", "application/sdp"}};
         r.body = "v=0\r\no=bob 1 1 IN IP4 192.0.2.9\r\ns=-\r\nt=0 0\r\n";
         return r.text();
       },
       "SIP/2.0 406 Not Acceptable",
       std::pair<std::string, std::string>{"Accept", "application/sdp, application/dtmf-relay"}},
      {"an INVITE of an RFC 2543 peer: no Max-Forwards, a branch without the magic cookie",
       [&](PeerRequest& r) {
         r.method = "INVITE";
         // A branch from an RFC 3261 peer starts with z9hG4bK. This one does not, so the agent
         // cannot rely on the branch alone to tell transactions apart, yet the call must ring.
         r.branch = "2543branch5";
         return without(r.text(), "Max-Forwards");
       },
       "SIP/2.0 180 Ringing", std::nullopt, true},
      {"a Contact with the extra colon of RFC 3261's IPv6 reference",
       [](PeerRequest& r) {
         // The address has three colons in a row where a correct IPv6 reference has two. The agent
         // tolerates it, so the request gets its 200 instead of a 400 for a malformed Contact.
         r.headers = {{"Contact", "\"Bob\" <sip:bob@[2001:db8:::192.0.2.1]>"}};
         return r.text();
       },
       "SIP/2.0 200 OK"},
      {"a From that does not parse, with a readable Via, Call-ID and CSeq",
       [&](PeerRequest& r) { return line(r.text(), "From", "<sip:bob@pbx.example.com;tag=x"); },
       "SIP/2.0 400 Malformed From header",
       std::pair<std::string, std::string>{"From", "<sip:bob@pbx.example.com;tag=x"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRequest r;
    r.branch = "z9hG4bKodd" + std::to_string(++n);
    r.call_id = "call-odd-" + std::to_string(n);
    // Sessions pile up from row to row, so the count is taken before sending and compared as a
    // difference.
    const std::size_t sessions = made.size();
    const std::string text = c.shape(r);
    peer.send(text);
    const auto answers = peer.received();
    ASSERT_FALSE(answers.empty()) << text;
    const SipMessage& answer = answers.back();
    EXPECT_EQ(answer.startLine, c.statusLine) << text;
    EXPECT_EQ(answer.header("Call-ID").value_or(""), r.call_id);
    // `shape` may have changed `r.method`, and the CSeq of the answer must name the method
    // actually sent: "1 NEWMETHOD" for the first row and "1 INVITE" for the ones that call.
    EXPECT_EQ(answer.header("CSeq").value_or(""), "1 " + r.method);
    if (c.header) {
      EXPECT_EQ(answer.header(c.header->first).value_or("-"), c.header->second);
    }
    EXPECT_EQ(made.size(), sessions + (c.rings ? 1 : 0));
  }
}

// The transaction of an RFC 2543 peer's INVITE is found by the fields RFC 3261 17.2.3 compares:
// its retransmission is absorbed and its CANCEL reaches it.
TEST_F(UATest, AnRfc2543InviteIsMatchedWithoutTheMagicCookie) {
  listenForSessions();
  // With the branch reduced to "1", the branch can no longer identify the transaction. The test
  // sends four requests that share it and expects them to be told apart by the remaining fields.
  PeerRequest r = invite();
  r.branch = "1";
  // Removes Max-Forwards, which an RFC 2543 peer does not send. It works on a copy of the text and
  // leaves the request unchanged for further use.
  const auto oldStyle = [](const PeerRequest& request) {
    std::string text = request.text();
    const std::size_t at = text.find("\r\nMax-Forwards: ");
    return text.erase(at, text.find("\r\n", at + 2) - at);
  };
  peer.send(oldStyle(r));
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  peer.send(oldStyle(r));
  EXPECT_TRUE(peer.codes().empty()) << "the retransmission is absorbed by its transaction";
  ASSERT_EQ(made.size(), 1u);

  // Another request of the same peer with the same (cookieless) branch is a new transaction.
  PeerRequest other = r;
  // Only the Call-ID differs from the first INVITE. Matching by the branch alone would absorb this
  // request as a retransmission and the second call would never ring.
  other.call_id = "call-invite-2";
  peer.send(oldStyle(other));
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  EXPECT_EQ(made.size(), 2u);

  // The CANCEL carries the branch and Call-ID of the first INVITE, so it must end that call and
  // leave the second one ringing. The codes are the 200 for the CANCEL itself and then the 487 for
  // the INVITE it ended.
  PeerRequest cancel = r.as("CANCEL");
  cancel.branch = "1";
  peer.send(oldStyle(cancel));
  const auto codes = peer.codes();
  EXPECT_EQ(codes, (std::vector<int>{200, 487}));
  EXPECT_EQ(made[0]->status(), RtcSessionState::canceled);
  EXPECT_NE(made[1]->status(), RtcSessionState::canceled);
}

TEST_F(UATest, ACallFromATelUriRingsAndItsCallerIsKept) {
  listenForSessions();
  PeerRequest r = invite();
  const std::string text = r.text();
  std::string tel = text;
  tel.replace(tel.find("From: <sip:bob@pbx.example.com>"), 31,
              "From: \"Carrier\" <tel:+15557654321>");
  tel.replace(tel.find("To: <sip:alice@pbx.example.com>"), 31, "To: <tel:+15551234567>");
  peer.send(tel);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  const auto& from = made[0]->invite->from;
  ASSERT_TRUE(from && from->uri);
  // A tel URI has no user and host to split, so it is kept whole as text. Display name and tag are
  // still parsed from the header around it.
  EXPECT_TRUE(from->uri->isOpaque());
  EXPECT_EQ(from->uri->opaqueText(), "tel:+15557654321");
  EXPECT_EQ(from->display_name.value_or(""), "Carrier");
  EXPECT_EQ(made[0]->invite->from_tag.value_or(""), "bobtag");
  // The answers repeat From and To as they came.
  made[0]->answer();
  const auto answers = peer.received();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].header("From").value_or(""), "\"Carrier\" <tel:+15557654321>;tag=bobtag");
  // `rfind` with position 0 tests whether the value starts with the given text. The rest is our
  // own tag, which the test does not predict.
  EXPECT_EQ(answers[0].header("To").value_or("").rfind("<tel:+15551234567>;tag=", 0), 0u);
}

TEST_F(UATest, AResponseWithACSeqOutOfRangeOrOfAnotherMethodIsDropped) {
  std::vector<std::int64_t> codes;
  const auto t = sendOptions(codes);
  // To, From and Call-ID for the responses are taken from the request that really went out.
  // `at(0)` throws if nothing was sent, which fails the test at the cause.
  const SipMessage sent = peer.received().at(0);
  // The branch is the transaction's id, so each response built here is addressed to that
  // transaction. Where one is dropped, the reason can only be the CSeq or the version given to
  // this call.
  const auto answer = [&](int code, std::string cseq, std::string version = "SIP/2.0") {
    return version + " " + std::to_string(code) + " Whatever\r\nVia: SIP/2.0/WSS " +
           ua->configuration().via_host + ";branch=" + t->id() + "\r\nTo: " + *sent.header("To") +
           ";tag=bob1\r\nFrom: " + *sent.header("From") + "\r\nCall-ID: " +
           *sent.header("Call-ID") + "\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
  };
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits; 2147483648 is 2^31, the first value
  // past the limit. The wrong responses are provisional, so the transaction would still be waiting
  // for the final one even if one slipped through.
  peer.send(answer(100, "4294967296 OPTIONS"));
  peer.send(answer(100, "2147483648 OPTIONS"));
  peer.send(answer(100, "1 MESSAGE"));
  peer.send(answer(100, "1 OPTIONS", "SIP/3.0"));
  EXPECT_TRUE(codes.empty());
  EXPECT_TRUE(peer.received().empty()) << "a response is never answered";
  // 2147483647 is 2^31 - 1, the largest number allowed. It is accepted, which fixes the limit
  // exactly between this value and the one refused above.
  peer.send(answer(200, "2147483647 OPTIONS"));
  EXPECT_EQ(codes, std::vector<std::int64_t>{200});
}

TEST_F(UATest, AnInviteMakesASessionAndItsRetransmissionIsAbsorbed) {
  listenForSessions();
  peer.send(invite());
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], made[0]);
  // The session is stored under the Call-ID and the caller's From tag. No To tag is needed to find
  // it while the call is still being set up.
  EXPECT_EQ(ua->findSession("call-invite-1", "bobtag", std::nullopt), made[0]);
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));

  // The same bytes again: the transaction absorbs them, so neither a new answer nor a second
  // session or announcement may result.
  peer.send(invite());
  EXPECT_TRUE(peer.codes().empty());
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(ua->sessions().size(), 1u);

  // Answered, the peer's BYE reaches the session through its dialog (our tag is the To tag).
  made[0]->answer();
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  PeerRequest bye = invite().as("BYE");
  // The BYE needs a branch of its own, as it is a new transaction, and a CSeq above the INVITE's
  // 1. The To tag is the one our side assigned, without which the request would not belong to the
  // dialog.
  bye.branch = "z9hG4bKbye1";
  bye.cseq = 2;
  bye.to_tag = made[0]->invite->to_tag;
  peer.send(bye);
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  EXPECT_TRUE(ua->sessions().empty());
  EXPECT_TRUE(ua->dialogs().empty());
}

TEST_F(UATest, ACancelGets481WithoutItsInviteAnd200WhileTheInviteProceeds) {
  listenForSessions();
  // A CANCEL can only refer to an INVITE whose transaction exists. None has arrived yet, so the
  // answer is 481.
  peer.send(invite().as("CANCEL"));
  EXPECT_EQ(peer.codes(), std::vector<int>{481});

  peer.send(invite());
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  peer.send(invite().as("CANCEL"));
  // 200 for the CANCEL, and the session ends its INVITE with 487.
  const auto answers = peer.received();
  // Both answers belong to different transactions and are told apart by the method in their CSeq.
  // The CANCEL is confirmed first, then the INVITE gets its final answer.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].statusCode(), 200);
  EXPECT_EQ(answers[0].method(), "CANCEL");
  EXPECT_EQ(answers[1].statusCode(), 487);
  EXPECT_EQ(answers[1].method(), "INVITE");
  EXPECT_EQ(made[0]->status(), RtcSessionState::canceled);
  EXPECT_TRUE(ua->sessions().empty());

  // The ACK of the 487 ends the transaction; a late CANCEL then finds none.
  peer.send(invite().as("ACK"));
  EXPECT_TRUE(peer.codes().empty());
  // Advancing by 0 ms runs timers that are already due. The removal of the acknowledged
  // transaction is expected only after this step, not directly after the ACK.
  clock.advance(0ms);
  EXPECT_EQ(ua->transactions().countTransactions(), 0u);
  peer.send(invite().as("CANCEL"));
  EXPECT_EQ(peer.codes(), std::vector<int>{481});
}

TEST_F(UATest, ACancelForAGoneSessionIsAnswered200AndOnlyLogged) {
  listenForSessions();
  peer.send(invite());
  peer.received();
  // Removes the session but leaves the INVITE's transaction alive. The CANCEL therefore still
  // finds its transaction and gets 200, while no 487 follows because no session is left to end the
  // call.
  ua->destroyRTCSession(*made[0]);
  peer.send(invite().as("CANCEL"));
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  EXPECT_TRUE(made[0]->received.empty());
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "received CANCEL request for a non existent session"),
      debug.end());
}

// No session listener is installed here on purpose: the first row depends on it. The table walks
// through requests with and without a To tag, aimed at a known subscriber, a known dialog or
// nothing at all.
TEST_F(UATest, RequestsOutsideAndInsideDialogsFollowTheRoutingTable) {
  std::vector<std::shared_ptr<IncomingRequest>> sipEvents;
  ua->on<EventSipEvent>([&](const EventSipEvent& e) { sipEvents.push_back(e.request); });
  // The subscriber is registered under the Call-ID alone, the dialog under the Call-ID and both
  // tags. Rows that use "call-sub-1" or "call-dlg-1" must reach these recorders and nowhere else.
  auto subscriber = std::make_shared<RecordingSubscriber>();
  ua->newSubscriber("call-sub-1", subscriber);
  auto dialog = std::make_shared<RecordingDialog>();
  ua->newDialog({"call-dlg-1", "ourtag", "bobtag"}, dialog);

  struct Case {
    std::string method;
    std::string call_id;
    std::optional<std::string> to_tag;
    // All codes in the order they are sent, including a provisional 100. An empty list means the
    // agent itself sends nothing, as when a recorder takes the request and leaves it unanswered.
    std::vector<int> codes;
    std::string reason = {};
    // The default serves the NOTIFY rows and the plain SUBSCRIBE. An explicit `std::nullopt`
    // leaves the Event header out altogether, which is what leads to the 400.
    std::optional<std::string> event = "dialog";
    std::optional<std::string> allowEvents = std::nullopt;
  };
  int n = 0;
  for (const Case& c : {
           Case{"INVITE", "call-a", std::nullopt, {100, 405}},  // nobody listens for sessions
           // An event package nobody serves here (RFC 6665 4.2.1), inside a dialog or not.
           Case{"SUBSCRIBE", "call-b", std::nullopt, {489}, "Bad Event", "dialog", "refer"},
           Case{"SUBSCRIBE", "call-dlg-1", "ourtag", {489}, "Bad Event", "presence", "refer"},
           Case{"SUBSCRIBE", "call-i", std::nullopt, {400}, "Missing Event header", std::nullopt},
           Case{"BYE", "call-c", std::nullopt, {481}},
           Case{"NOTIFY", "call-d", std::nullopt, {200}},
           Case{"INFO", "call-e", std::nullopt, {405}},
           Case{"NOTIFY", "call-f", "sometag", {481}, "Subscription does not exist"},
           Case{"NOTIFY", "call-sub-1", "sometag", {}},  // to the subscriber
           Case{"INFO", "call-dlg-1", "ourtag", {}},     // to the dialog
           Case{"ACK", "call-g", "sometag", {}},
           Case{"INFO", "call-h", "sometag", {481}},
       }) {
    SCOPED_TRACE(c.method + " " + c.call_id);
    PeerRequest r;
    r.method = c.method;
    r.call_id = c.call_id;
    r.to_tag = c.to_tag;
    r.branch = "z9hG4bKroute" + std::to_string(++n);
    // Only these two methods get the event headers. The others go out with the defaults of
    // `PeerRequest`.
    if (c.method == "NOTIFY" || c.method == "SUBSCRIBE") {
      r.headers = {{"Subscription-State", "active"}, {"Contact", "<sip:bob@peer.invalid>"}};
      if (c.event) r.headers.insert(r.headers.begin(), {"Event", *c.event});
    }
    peer.send(r);
    const auto answers = peer.received();
    std::vector<int> codes;
    for (const auto& a : answers) codes.push_back(a.statusCode());
    EXPECT_EQ(codes, c.codes);
    if (!c.reason.empty() && !answers.empty()) {
      // Compares the first answer with the last expected code. The two are the same answer,
      // because each row with a reason expects exactly one code.
      EXPECT_EQ(answers[0].startLine,
                "SIP/2.0 " + std::to_string(c.codes.back()) + " " + c.reason);
    }
    if (!answers.empty()) {
      // Both sides are optional, so this also checks that Allow-Events is absent wherever a row
      // does not name it, for instance on a 405 or 481.
      EXPECT_EQ(answers.back().header("Allow-Events"), c.allowEvents);
    }
  }
  // The NOTIFY without a To tag is announced as an event of its own. The one with an unknown tag
  // gets 481 and the one for the subscriber goes there, so exactly one event remains.
  ASSERT_EQ(sipEvents.size(), 1u);
  EXPECT_EQ(sipEvents[0]->call_id, "call-d");
  ASSERT_EQ(subscriber->received.size(), 1u);
  ASSERT_EQ(dialog->received.size(), 1u);
  EXPECT_EQ(dialog->received[0]->method, SipMethod::INFO);
}

TEST_F(UATest, AnInviteWithReplacesReachesTheLiveSessionOfTheNamedDialog) {
  listenForSessions();
  peer.send(invite());
  made.at(0)->answer();
  // Our tag is created when the session is made and differs from run to run, so the Replaces
  // values have to be built from it. The read after it drops the answers to the first INVITE.
  const std::string ourTag = *made[0]->invite->to_tag;
  peer.received();

  struct Case {
    std::string replaces;
    std::optional<int> code;  // none: handed to the session
  };
  int n = 0;
  // The first row names an unknown Call-ID and the second lacks the to-tag; both get 481. The last
  // two hold the same tags in either order and both reach the session, so the lookup does not
  // depend on which side the peer calls "to".
  for (const Case& c : {Case{"nocall;to-tag=" + ourTag + ";from-tag=bobtag", 481},
                        Case{"call-invite-1;from-tag=bobtag", 481},
                        Case{"call-invite-1;to-tag=" + ourTag + ";from-tag=bobtag", std::nullopt},
                        Case{"call-invite-1;to-tag=bobtag;from-tag=" + ourTag, std::nullopt}}) {
    SCOPED_TRACE(c.replaces);
    PeerRequest r = invite();
    r.call_id = "call-replacing-" + std::to_string(++n);
    r.branch = "z9hG4bKreplacing" + std::to_string(n);
    r.headers = {{"Replaces", c.replaces}};
    // The session's count is taken for each row, because it grows with every INVITE handed over. A
    // handed-over INVITE must add exactly one.
    const std::size_t before = made[0]->received.size();
    peer.send(r);
    const auto codes = peer.codes();
    if (c.code) {
      EXPECT_EQ(codes, (std::vector<int>{100, *c.code}));
    } else {
      EXPECT_EQ(made[0]->received.size(), before + 1);
    }
  }
  // A terminated session is not replaced.
  made[0]->setStatus(RtcSessionState::terminated);
  PeerRequest r = invite();
  r.call_id = "call-replacing-late";
  r.branch = "z9hG4bKreplacinglate";
  r.headers = {{"Replaces", "call-invite-1;to-tag=" + ourTag + ";from-tag=bobtag"}};
  peer.send(r);
  // The Replaces value is the one that worked before; only the session's state has changed. The
  // answer is 603 and not 481, so the peer can tell a finished call from one that was never known.
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 603}));
  EXPECT_EQ(made.size(), 1u) << "no new session for a Replaces";
}

TEST_F(UATest, SessionKeysOfDifferentPairsNeverCollide) {
  auto a = std::make_shared<FakeSession>(*ua);
  // Joined without a separator, both pairs read "abc". If keys were built that way, the second
  // session would overwrite the first and the size would be 1.
  a->setId({"ab", "c"});
  auto b = std::make_shared<FakeSession>(*ua);
  b->setId({"a", "bc"});
  ua->newRTCSession(a);
  ua->newRTCSession(b);
  EXPECT_EQ(ua->sessions().size(), 2u);
  EXPECT_EQ(ua->findSession("ab", "c", std::nullopt), a);
  EXPECT_EQ(ua->findSession("a", "bc", std::nullopt), b);
  // "x" matches nothing as the first tag, so the lookup goes on to the second, "bc", and finds
  // `b`.
  EXPECT_EQ(ua->findSession("a", "x", "bc"), b) << "the to tag is tried second";
  EXPECT_EQ(ua->findSession("abc", std::nullopt, std::nullopt), nullptr);
  ua->newDialog({"ab", "c", "d"}, std::make_shared<RecordingDialog>());
  // "a", "bc", "d" joined give the same "abcd" as the stored dialog and must still not find it.
  // The next line swaps the two tags of the stored dialog and does find it.
  EXPECT_EQ(ua->findDialog("a", "bc", "d"), nullptr);
  EXPECT_NE(ua->findDialog("ab", "d", "c"), nullptr);
}

TEST_F(UATest, ResponsesReachTheClientTransactionOfTheirBranchAndKind) {
  std::vector<std::int64_t> codes;
  const auto t = sendOptions(codes);
  const SipMessage sent = peer.received().at(0);
  // Branch and CSeq method can be varied separately, while the other fields repeat the request
  // that was sent. Each wrong response thus differs from the accepted one in a single point.
  const auto answer = [&](int code, std::string branch, std::string method) {
    return "SIP/2.0 " + std::to_string(code) + " Whatever\r\nVia: SIP/2.0/WSS " +
           ua->configuration().via_host + ";branch=" + branch + "\r\nTo: " + *sent.header("To") +
           ";tag=bob1\r\nFrom: " + *sent.header("From") +
           "\r\nCall-ID: " + *sent.header("Call-ID") + "\r\nCSeq: 1 " + method +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  peer.send(answer(200, "z9hG4bKother", "OPTIONS"));  // another branch
  // The branch is right but the CSeq names another method. A response must agree in both before
  // its transaction sees it; otherwise a 200 meant for an INVITE could complete the OPTIONS.
  peer.send(answer(200, t->id(), "INVITE"));            // another kind
  peer.send(answer(200, t->id(), "ACK"));
  EXPECT_TRUE(codes.empty());
  peer.send(answer(200, t->id(), "OPTIONS"));
  EXPECT_EQ(codes, std::vector<std::int64_t>{200});

  // Responses still arrive once the user agent stopped; requests do not.
  ua->stop();
  // This shows the request half: an OPTIONS that got 200 before now gets nothing. The response
  // half is covered by StopWithALiveTransactionClosesAfterItsAnswerAndThenLetsGoOfTheUserAgent.
  peer.send(PeerRequest{});
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(UATest, ARingingCallIsRemindedEvery60SecondsAndAnUnansweredRequestTimesOutAt32) {
  listenForSessions();
  peer.send(invite());
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  // Stopping one millisecond short and then adding it proves the interval is exactly 60000 ms. The
  // second round shows that the reminder repeats.
  clock.advance(59999ms);
  EXPECT_TRUE(peer.codes().empty());
  clock.advance(1ms);
  EXPECT_EQ(peer.codes(), std::vector<int>{180});
  clock.advance(60000ms);
  EXPECT_EQ(peer.codes(), std::vector<int>{180});

  auto handlers = std::make_shared<EventManager>();
  int timeouts = 0;
  // Both client transactions share this event manager, so the counter has to reach 2, one timeout
  // from each.
  handlers->on<EventOnRequestTimeout>([&](const EventOnRequestTimeout&) { ++timeouts; });
  for (SipMethod method : {SipMethod::OPTIONS, SipMethod::INVITE}) {
    auto request =
        std::make_shared<OutgoingRequest>(method, URI::parse("sip:bob@pbx.example.com"), ua.get());
    if (method == SipMethod::INVITE) {
      InviteClientTransaction::create(ua.get(), ua->transport(), request, handlers)->send();
    } else {
      NonInviteClientTransaction::create(ua.get(), ua->transport(), request, handlers)->send();
    }
  }
  EXPECT_EQ(peer.received().size(), 2u);
  // The limit is 64 times T1, and with T1 at 500 ms that is 32000 ms. At 31999 neither request has
  // timed out, and one millisecond later both have.
  clock.advance(31999ms);
  EXPECT_EQ(timeouts, 0);
  clock.advance(1ms);
  EXPECT_EQ(timeouts, 2) << "timers F and B";
}

TEST_F(UATest, StopWithALiveSessionTerminatesItAndClosesTheTransport2000MsLater) {
  listenForSessions();
  auto registrator = std::make_shared<RecordingRegistrator>();
  ua->setRegistrator(registrator);
  auto subscriber = std::make_shared<RecordingSubscriber>();
  ua->newSubscriber("sub-1", subscriber);
  peer.send(invite());
  peer.received();
  std::vector<EventSocketDisconnected> disconnects;
  ua->on<EventSocketDisconnected>(
      [&](const EventSocketDisconnected& e) { disconnects.push_back(e); });

  // What needs no waiting happens inside `stop()`: the registrator is closed, session and
  // subscriber are terminated, and the status changes. The call was still ringing, so its end is a
  // 486. Only the closing of the socket waits.
  ua->stop();
  EXPECT_EQ(registrator->closes, 1);
  EXPECT_EQ(made[0]->terminations, 1);
  EXPECT_EQ(subscriber->terminations, 1);
  EXPECT_EQ(ua->status(), UAStatus::userClosed);
  EXPECT_EQ(peer.codes(), std::vector<int>{486});
  clock.advance(1999ms);
  EXPECT_EQ(socket->disconnectCalls, 0);
  clock.advance(1ms);
  EXPECT_EQ(socket->disconnectCalls, 1);
  ASSERT_EQ(disconnects.size(), 1u);
  // The cause "disconnect" marks a close the agent asked for. A connection that is lost reports
  // "error" instead, as ALostTransportFailsTheTransactionsAndTheNextConnectionRegistersAgain
  // checks.
  EXPECT_EQ(disconnects[0].cause->cause, "disconnect");

  // A second stop changes nothing and leaves a debug line, so callers may stop twice.
  ua->stop();
  const auto debug = at(LogLevel::debug);
  EXPECT_EQ(debug.back(), "UA already closed");
}

TEST_F(UATest, StopWithNothingLiveClosesAtOnceAndARestartCancelsTheDelayedClose) {
  EXPECT_FALSE(ua->closed().isCompleted());
  // With no session, subscription or transaction alive there is nothing to wait for, so the socket
  // is closed and the future completed before `stop()` returns.
  ua->stop();
  EXPECT_EQ(socket->disconnectCalls, 1);
  EXPECT_TRUE(ua->closed().isCompleted());

  ua->start();
  socket->open();
  EXPECT_EQ(ua->status(), UAStatus::ready);
  listenForSessions();
  // This call is left ringing so that the next stop has something live and must delay its close.
  // The disconnect count therefore stays at 1.
  peer.send(invite());
  ua->stop();
  EXPECT_EQ(socket->disconnectCalls, 1);
  std::vector<EventSocketDisconnected> disconnects;
  ua->on<EventSocketDisconnected>(
      [&](const EventSocketDisconnected& e) { disconnects.push_back(e); });
  // This copy keeps watching the current close. After the restart `ua->closed()` returns a
  // different, still open future, so asking again would not show how this one ended.
  const Future<bool> closed = ua->closed();
  EXPECT_FALSE(closed.isCompleted());
  ua->start();  // within the 2000 ms: closes now and connects again
  EXPECT_EQ(socket->disconnectCalls, 2);
  ASSERT_TRUE(closed.isCompleted());
  EXPECT_TRUE(*closed.value());
  EXPECT_FALSE(ua->closed().isCompleted()) << "the next stop has a close of its own";
  EXPECT_EQ(disconnects.size(), 1u);
  // Three connects: one from `SetUp`, one from the first restart and one from the restart within
  // the delay.
  EXPECT_EQ(socket->connectCalls, 3);
  // 5000 ms is well past the 2000 ms of the delayed close. Had its timer survived the restart, it
  // would now close the new connection.
  clock.advance(5000ms);
  EXPECT_EQ(socket->disconnectCalls, 2) << "the delayed close was cancelled";
  socket->open();
  EXPECT_EQ(ua->status(), UAStatus::ready);
  // MESSAGE reaches the application again after the restart.
  int messages = 0;
  ua->on<EventNewMessage>([&](const EventNewMessage&) { ++messages; });
  // Drops what has been sent so far, so that `codes()` below sees only the answer to the MESSAGE.
  peer.received();
  peer.send(message("call-after-restart"));
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
}

// A stop with a request still unanswered (the un-REGISTER of a quit): the answer that comes
// within the delay reaches its transaction, then the transport closes and the close completes;
// the user agent, held by nobody but its delayed close, goes as that close has run.
TEST_F(UATest, StopWithALiveTransactionClosesAfterItsAnswerAndThenLetsGoOfTheUserAgent) {
  std::vector<std::int64_t> codes;
  sendOptions(codes);
  const SipMessage sent = peer.received().at(0);
  // The answer is built in advance from the headers of the sent request. It repeats the Via, whose
  // branch leads it back to the transaction.
  const std::string answer = "SIP/2.0 200 OK\r\nVia: " + *sent.header("Via") +
                             "\r\nTo: " + *sent.header("To") + ";tag=bob1\r\nFrom: " +
                             *sent.header("From") + "\r\nCall-ID: " + *sent.header("Call-ID") +
                             "\r\nCSeq: " + *sent.header("CSeq") + "\r\nContent-Length: 0\r\n\r\n";

  const Future<bool> closed = ua->closed();
  ua->stop();
  EXPECT_FALSE(closed.isCompleted());
  // A weak pointer watches the agent without keeping it alive. Once the fixture's own pointer is
  // reset, only the pending close can hold it.
  const std::weak_ptr<UA> agent = ua;
  ua.reset();
  ASSERT_FALSE(agent.expired()) << "nothing keeps the stopped user agent for its close";
  clock.advance(500ms);
  peer.send(answer);
  EXPECT_EQ(codes, std::vector<std::int64_t>{200});
  EXPECT_EQ(socket->disconnectCalls, 0);
  // Together with the 500 ms already spent this reaches one millisecond before the end: with a
  // delay of 2000 ms, 500 + 1499 = 1999. The early answer has not shortened the wait.
  clock.advance(UA::kStopDelay - 500ms - 1ms);
  EXPECT_FALSE(closed.isCompleted());
  EXPECT_FALSE(agent.expired());
  clock.advance(1ms);
  EXPECT_EQ(socket->disconnectCalls, 1);
  ASSERT_TRUE(closed.isCompleted());
  EXPECT_TRUE(*closed.value());
  EXPECT_TRUE(agent.expired());
}

// The program's end cancels the stack's pending timers: a user agent that only its delayed
// close kept goes at once, unclosed by the stop, and its close says so.
TEST_F(UATest, CancellingTheTimersDestroysAUserAgentKeptForItsDelayedClose) {
  listenForSessions();
  peer.send(invite());
  ua->stop();
  // The future has to be fetched before the agent is released, as it is the only way left to learn
  // how the close ended.
  const Future<bool> closed = ua->closed();
  const std::weak_ptr<UA> agent = ua;
  ua.reset();
  ASSERT_FALSE(agent.expired());
  // Dropping the timers also drops the reference the delayed close held, so the agent is destroyed
  // inside this call. Its future must still complete, here with false, or somebody waiting for it
  // would wait forever. Nothing may be scheduled on the way out.
  clock.cancelAll();
  EXPECT_TRUE(agent.expired());
  ASSERT_TRUE(closed.isCompleted());
  EXPECT_FALSE(*closed.value());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(UATest, ALostTransportFailsTheTransactionsAndTheNextConnectionRegistersAgain) {
  auto registrator = std::make_shared<RecordingRegistrator>();
  ua->setRegistrator(registrator);
  // The agent was already connected in `SetUp`, without this flag and without the registrator. The
  // stop and restart below give it a new connection on which it registers, and that is the first
  // registration counted.
  ua->configurationForTesting().register_ = true;
  ua->stop();
  ua->start();
  socket->open();
  EXPECT_EQ(registrator->registrations, 1);

  auto handlers = std::make_shared<EventManager>();
  int transportErrors = 0;
  handlers->on<EventOnTransportError>([&](const EventOnTransportError&) { ++transportErrors; });
  auto request = std::make_shared<OutgoingRequest>(SipMethod::OPTIONS,
                                                   URI::parse("sip:bob@pbx.example.com"), ua.get());
  NonInviteClientTransaction::create(ua.get(), ua->transport(), request, handlers)->send();
  std::vector<EventSocketDisconnected> disconnects;
  // Installed after the deliberate stop above, so the list holds the loss alone.
  ua->on<EventSocketDisconnected>(
      [&](const EventSocketDisconnected& e) { disconnects.push_back(e); });

  // 1006 is the WebSocket code for a connection that ended without a closing handshake. The
  // waiting OPTIONS fails at once with a transport error and does not run into its timeout.
  socket->lose(1006, "gone");
  EXPECT_EQ(transportErrors, 1);
  EXPECT_EQ(ua->transactions().countTransactions(), 0u);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].cause->cause, "error");
  EXPECT_EQ(registrator->transportClosed, 2) << "once for the stop, once now";
  EXPECT_EQ(ua->status(), UAStatus::notReady);

  // Moves time past the wait before the next connection attempt; `open()` then lets that attempt
  // succeed. No call to `start()` is involved, and the second registration follows from the
  // connection alone.
  clock.advance(30000ms);  // the transport reconnects by itself
  socket->open();
  EXPECT_EQ(ua->status(), UAStatus::ready);
  EXPECT_EQ(registrator->registrations, 2);
}

TEST_F(UATest, AFailureWhileHandlingAMessageDoesNotEscapeOnTransportData) {
  // Without a listener the INVITE would be refused before the factory is asked for a session, and
  // the exception would never be thrown.
  listenForSessions();
  ua->setSessionFactory([](UA&) -> std::shared_ptr<RTCSession> {
    throw std::runtime_error("no session today");
  });
  EXPECT_NO_THROW(peer.send(invite()));
  const auto errors = at(LogLevel::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "onTransportData() | a received message could not be handled");
  // The text of the exception is kept in the log entry's `error` field, apart from the general
  // message.
  EXPECT_EQ(lines.back().error, "no session today");
  // Discards whatever the failed INVITE had already sent, so the later check sees only the answer
  // to the OPTIONS.
  peer.received();
  // The user agent goes on.
  PeerRequest options;
  options.call_id = "call-after-failure";
  peer.send(options);
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
}

TEST_F(UATest, TheUserAgentMayBeReleasedFromInsideItsOwnHandler) {
  std::weak_ptr<UA> weak = ua;
  // The handler drops the fixture's pointer while the agent is still in the middle of delivering
  // the message. Being destroyed at that point would leave the code that called the handler
  // working on a dead object.
  ua->on<EventNewMessage>([&](const EventNewMessage&) { ua.reset(); });
  peer.send(message("call-release"));
  EXPECT_FALSE(weak.expired()) << "kept until the transport's callback has returned";
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  // The last reference is released by a timer with no delay, which runs only when the clock is
  // advanced. By then the 200 has been sent and the call stack has unwound.
  clock.advance(0ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(UATest, CallStartsASessionThroughTheFactory) {
  auto session = ua->call("bob");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(session, made[0]);
  EXPECT_EQ(made[0]->called, "bob");
  EXPECT_EQ(ua->normalizeTarget("bob")->toString(), "sip:bob@pbx.example.com");
  // With no factory there is nothing that could build a session, so `call` throws and does not
  // return an empty pointer.
  ua->setSessionFactory(nullptr);
  EXPECT_THROW(ua->call("bob"), NotSupportedError);
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// Uses no fixture, because the agent must be seen before it is started: its status is `init`, but
// transport and contact already exist.
TEST(UAConstruction, ARejectedConfigurationPropagatesAndAResolvedOneGivesTheContact) {
  EXPECT_THROW(UA{Settings{}}, ConfigurationError);
  Settings given;
  given.sockets = SocketList{std::make_shared<FakeSocket>()};
  given.uri = URI::parse("sip:alice@pbx.example.com");
  given.transport_type = TransportType::WS;
  UA ua(given);
  EXPECT_EQ(ua.status(), UAStatus::init);
  ASSERT_TRUE(ua.transport());
  EXPECT_EQ(ua.contact().uri, ua.configuration().contact_uri);
  EXPECT_EQ(ua.contact().uri->toString(),
            "sip:" + *ua.contact().uri->user + "@" + ua.configuration().via_host +
                ";transport=WSS");
  EXPECT_FALSE(ua.configuration().sockets) << "the transport holds the sockets now";
  EXPECT_EQ(toString(UAStatus::userClosed), "UAStatus.userClosed");
}

TEST_F(UATest, ItsOwnRegistratorRegistersOnConnectingAndUnregisterEndsTheBindingForGood) {
  // The agent under test gets a socket and a peer of its own. The fixture's agent runs beside it
  // on the other socket and cannot mix its traffic into what `registrar` reads.
  auto registrarSocket = std::make_shared<FakeSocket>();
  std::vector<std::shared_ptr<FakeSession>> none;
  // The last argument asks for a registrator of the agent's own, and `registrator()` is then set.
  // `none` is declared first so that it outlives the agent it is passed to.
  auto own = aliceOver(registrarSocket, TransportType::WS, "pbx.example.com", none, true);
  ASSERT_TRUE(own->registrator());
  int registered = 0;
  own->on<EventRegistered>([&](const EventRegistered&) { ++registered; });
  own->start();
  registrarSocket->open();

  ScriptedPeer registrar{*registrarSocket};
  auto sent = registrar.received();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].method(), "REGISTER");
  // The registrar confirms a binding by repeating the agent's contact with the lifetime granted.
  // The agent must find its own URI in the list to count as registered.
  const std::string binding = "<" + own->contact().uri->toString() + ">;expires=600";
  registrar.send(responseTo(sent[0], 200, "OK", {{"Contact", binding}}));
  EXPECT_TRUE(own->isRegistered());
  EXPECT_EQ(registered, 1);

  Future<bool> done = own->unregister();
  // The setting is switched off as soon as `unregister` is called, before the answer arrives, so a
  // later reconnect does not bring the binding back.
  EXPECT_FALSE(own->dynamicSettings().register_);
  sent = registrar.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method(), "REGISTER");
  EXPECT_EQ(sent[0].header("Expires").value_or(""), "0");
  registrar.send(responseTo(sent[0], 200, "OK"));
  // The future completes only through the registrar's 200, sent on the line above. `Expires: 0` in
  // the request is what asks for the removal.
  EXPECT_EQ(done.value(), std::optional<bool>(true));
  EXPECT_FALSE(own->isRegistered());

  // A subscription is made on this user agent and sends nothing until it subscribes.
  auto subscriber = own->subscribe("sip:bob@pbx.example.com");
  EXPECT_EQ(&subscriber->userAgent(), own.get());
  EXPECT_TRUE(registrar.received().empty());
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// Requests shaped like the torture messages of RFC 4475 and RFC 5118 that a user agent must
// refuse or may still take: the answer each gets (none where it cannot be addressed), the lines
// the answer repeats, and whether a call rang.
TEST_F(UATest, TortureRequestsGetTheAnswersOfRfc4475And5118) {
  listenForSessions();
  // Turns each "\n" into "\r\n", the line ending SIP requires, so the rows can be written with
  // plain line ends.
  const auto wire = [](const std::string& lines) {
    std::string out;
    for (char c : lines) {
      if (c == '\n') {
        out += "\r\n";
      } else {
        out += c;
      }
    }
    return out;
  };
  const std::string to = "To: <sip:alice@pbx.example.com>\n";
  const std::string from = "From: <sip:bob@pbx.example.com>;tag=bobtag\n";
  // Each argument is a complete line with its own "\n", or several of them, and an empty string
  // leaves the header out. This is how the rows without Via or Call-ID are made.
  const auto options = [&](const std::string& via, const std::string& callId,
                           const std::string& rest) {
    return wire("OPTIONS sip:alice@pbx.example.com SIP/2.0\n" + via + "Max-Forwards: 70\n" + rest +
                callId + "Content-Length: 0\n\n");
  };
  const auto via = [](const std::string& value) { return "Via: " + value + "\n"; };
  const std::string cseq = "CSeq: 1 OPTIONS\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> statusLine;  // of the last answer; none: no answer at all
    bool rings = false;
  };
  // When several headers are missing the answer names one of them: without Call-ID, From and To it
  // complains about From. A missing Via or CSeq leads to silence, and a CSeq that is present but
  // unreadable is still answered.
  const std::vector<Case> cases = {
      {"a well-formed request",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt1"), "Call-ID: t1\n", to + from + cseq),
       "SIP/2.0 200 OK"},
      {"extraneous separators after the Via's sent-by (RFC 4475 3.1.2.1)",
       options(via("SIP/2.0/UDP 192.0.2.15;;,;,,"), "Call-ID: t2\n", to + from + cseq),
       "SIP/2.0 400 Malformed Via header"},
      {"a second Via line that does not parse",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt3") + via("SIP/2.0/UDP b..example:x"),
               "Call-ID: t3\n", to + from + cseq),
       "SIP/2.0 400 Malformed Via header"},
      {"a comma-separated via-parm that does not parse",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt4, SIP/2.0/UDP b..example:x"),
               "Call-ID: t4\n", to + from + cseq),
       "SIP/2.0 400 Malformed Via header"},
      {"trailing text after a whole via-parm",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt5 junk"), "Call-ID: t5\n",
               to + from + cseq),
       "SIP/2.0 400 Malformed Via header"},
      {"an IPv6 sent-by and received in brackets (RFC 5118 4.5)",
       options(via("SIP/2.0/UDP [2001:db8::9:1]:6050;branch=z9hG4bKt6;received=2001:db8::9:255"),
               "Call-ID: t6\n", to + from + cseq),
       "SIP/2.0 200 OK"},
      {"an IPv6 sent-by without brackets",
       options(via("SIP/2.0/UDP 2001:db8::9:1;branch=z9hG4bKt7"), "Call-ID: t7\n",
               to + from + cseq),
       "SIP/2.0 400 Malformed Via header"},
      {"no Call-ID, From or To (RFC 4475 3.1.2.20)",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt8"), "", cseq),
       "SIP/2.0 400 Missing From header field"},
      {"no Call-ID", options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt9"), "", to + from + cseq),
       "SIP/2.0 400 Missing Call-ID header field"},
      {"no To",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt10"), "Call-ID: t10\n", from + cseq),
       "SIP/2.0 400 Missing To header field"},
      {"no CSeq: nothing the answer could be matched by",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt11"), "Call-ID: t11\n", to + from),
       std::nullopt},
      {"no Via: nowhere to send the answer",
       options("", "Call-ID: t12\n", to + from + cseq), std::nullopt},
      {"a CSeq that does not parse, repeated as it came",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt13"), "Call-ID: t13\n",
               to + from + "CSeq: one\n"),
       "SIP/2.0 400 Malformed CSeq header"},
      {"a CSeq number past 2^31 (RFC 4475 3.1.2.4)",
       options(via("SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKt14"), "Call-ID: t14\n",
               to + from + "CSeq: 36893488147419103232 OPTIONS\n"),
       "SIP/2.0 400 CSeq number out of range"},
      {"an INVITE of RFC 2543: no branch, no From tag, no Contact, no Max-Forwards "
       "(RFC 4475 3.3.1)",
       wire("INVITE sip:alice@pbx.example.com SIP/2.0\nVia: SIP/2.0/UDP iftgw.example.com\n"
            "From: <sip:+13035551111@ift.client.example.net;user=phone>\n"
            "Record-Route: <sip:alice@pbx.example.com;maddr=ss1.example.com>\n"
            "To: sip:+16505552222@ss1.example.net;user=phone\nCall-ID: t15\nCSeq: 56 INVITE\n"
            "Content-Type: application/sdp\n\nv=0\no=mhandley 29739 7272939 IN IP4 192.0.2.5\n"
            "s=-\nc=IN IP4 192.0.2.5\nt=0 0\nm=audio 49217 RTP/AVP 0\n"),
       "SIP/2.0 180 Ringing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sessions = made.size();
    peer.send(c.text);
    const auto answers = peer.received();
    EXPECT_EQ(made.size(), sessions + (c.rings ? 1 : 0));
    if (!c.statusLine) {
      // The streamed text is evaluated only when the expectation fails, which means `answers` is
      // not empty, so `front()` is valid there.
      EXPECT_TRUE(answers.empty()) << answers.front().startLine;
      continue;
    }
    ASSERT_FALSE(answers.empty()) << c.text;
    const SipMessage& answer = answers.back();
    EXPECT_EQ(answer.startLine, *c.statusLine);
    // The answer repeats the request's Via lines and CSeq as they came.
    const std::size_t firstVia = c.text.find("\r\nVia: ") + 7;
    // Only the first Via line is compared. It is cut out of the request text from behind "Via: "
    // to the end of the line, so even a malformed value has to come back character for character.
    EXPECT_EQ(answer.header("Via"),
              c.text.substr(firstVia, c.text.find("\r\n", firstVia) - firstVia));
    // The offset of 8 skips the line break and "CSeq: ". The row with "CSeq: one" thus expects
    // "one" back, and the RFC 2543 INVITE expects "56 INVITE".
    const std::size_t cseqAt = c.text.find("\r\nCSeq: ") + 8;
    EXPECT_EQ(answer.header("CSeq"), c.text.substr(cseqAt, c.text.find("\r\n", cseqAt) - cseqAt));
  }
}

}  // namespace
}  // namespace corvane::test
