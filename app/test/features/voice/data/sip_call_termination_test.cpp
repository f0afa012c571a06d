// The sentence of a call's end and its failure flag, for every way a SIP call ends: declined,
// cancelled, unanswered, busy, a normal hang-up and the failures with their advice.
#include "features/voice/data/sip_call_termination.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using corvane::CallState;
using corvane::CallStateEnum;
using corvane::Originator;

constexpr auto ENDED = CallStateEnum::ENDED;
constexpr auto FAILED = CallStateEnum::FAILED;
constexpr auto local = Originator::local;
constexpr auto remote = Originator::remote;
constexpr auto system = Originator::system;

// One row of a table. Rows are filled by position, so the field order is part of every table in
// the file: the three flags stand side by side with the same type, and swapping two of them would
// still compile and silently test another situation.
struct Case {
  std::string name;
  CallStateEnum kind;
  std::optional<std::int64_t> status;
  std::optional<std::string> cause;
  std::optional<Originator> originator;
  bool declinedLocally = false;
  bool wasConnected = false;
  bool wasRinging = false;
  std::string message;
  // Last and false by default, so a row that stops at its message expects an ordinary end. A row
  // that expects a failure has to add true.
  bool failure = false;
};

// Builds the state a row describes. The three flags are not part of it; check passes them
// separately.
CallState stateOf(const Case& c) {
  CallState state;
  state.state = c.kind;
  state.originator = c.originator;
  // A record is attached when either part is given. A row with neither, such as "ended without a
  // cause record", hands over a state whose cause is empty, not a record with two empty fields; a
  // row with just a cause text gets a record without a status.
  if (c.status || c.cause) {
    corvane::ErrorCause cause;
    cause.status_code = c.status;
    cause.cause = c.cause;
    state.cause = cause;
  }
  return state;
}

// Runs the rows one after another. The expectations don't stop the loop, so one wrong row doesn't
// hide the results of those after it, and the trace puts the row's name into each failure message,
// which otherwise would point at the same two lines for every row.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SipCallTermination end =
        SipCallTermination::from(stateOf(c), c.declinedLocally, c.wasConnected, c.wasRinging);
    EXPECT_EQ(end.message.toStdString(), c.message);
    EXPECT_EQ(end.isFailure, c.failure);
  }
}

// The sentences are spelled out here instead of being taken from the class, so a change of wording
// there fails these tests until it is repeated here. In the tables the first six, down to "Call
// ended.", go with an ordinary end and the others with the failure flag.
const std::string kDeclined = "Call declined.";
const std::string kCancelled = "Call cancelled.";
const std::string kNoAnswer = "No answer.";
const std::string kBusy = "Destination busy.";
const std::string kUnavailable = "Destination unavailable.";
const std::string kEnded = "Call ended.";
const std::string kMicrophone =
    "Microphone access was denied. Allow microphone access and try again.";
const std::string kAudioLost = "Call audio was lost. Check your connection and try again.";
const std::string kAudioStart =
    "Call audio could not be started. Check your audio devices and try again.";
const std::string kAuthentication =
    "Phone authentication failed. Reconnect or check your account settings.";
const std::string kForbidden =
    "This call is not allowed by your phone system. Check your calling permissions.";
const std::string kUnreachable =
    "The number or address could not be reached. Check it and try again.";
const std::string kMedia =
    "The phone systems could not agree on an audio connection. Contact support if this "
    "continues.";
const std::string kNoResponse =
    "The phone service did not respond. Check your connection and try again.";
const std::string kConnection = "The phone connection failed. Check your connection and try again.";
const std::string kOther = "The call could not be completed. Try again.";

// The user's own decline comes before every other rule: the first row carries 500, a connection
// error and a remote originator and is still a decline. Without that flag, a local "Rejected"
// counts as one when it has no status or 480, 486, 600 or 603, even on a connected call. The cause
// is compared without regard to case or surrounding spaces, as "  REJECTED " shows. With 404 the
// status decides instead and the end becomes a failure.
TEST(SipCallTerminationTest, DeclinedByTheUserOrRejectedHere) {
  check({
      {"declined by the user, whatever the cause", FAILED, 500, "Connection Error", remote,
       /*declinedLocally=*/true, false, false, kDeclined},
      {"declined by the user after an answer", ENDED, std::nullopt, std::nullopt, std::nullopt,
       true, true, false, kDeclined},
      {"rejected here without a status", FAILED, std::nullopt, "Rejected", local, false, false,
       false, kDeclined},
      {"rejected here, cause padded and capitalised", FAILED, 486, "  REJECTED ", local, false,
       true, false, kDeclined},
      {"rejected here 480", FAILED, 480, "Rejected", local, false, false, false, kDeclined},
      {"rejected here 600", FAILED, 600, "Rejected", local, false, false, false, kDeclined},
      {"rejected here 603", FAILED, 603, "Rejected", local, false, false, false, kDeclined},
      {"rejected here with another status is a failure", FAILED, 404, "Rejected", local, false,
       false, false, kUnreachable, true},
  });
}

// Several rows share a status and differ in what surrounds it, which pins the order of the rules.
// A remote 480 is "No answer." with the cause "No Answer" but "Destination unavailable." with
// "Unavailable". A remote 408 is an ordinary missed call while ringing and a failure otherwise. A
// 486 means busy when the peer sends it before the answer; from the system, after the answer or
// with a technical cause it does not.
TEST(SipCallTerminationTest, EndsBeforeTheAnswer) {
  // Cause texts count here when the status is absent or fits them. "Canceled" with 500 is a
  // connection failure, "Busy" with 404 is an unreachable number, and "No Answer" with a remote
  // 486 falls through to the busy rule.
  check({
      {"cancelled locally", FAILED, std::nullopt, "Canceled", local, false, false, false,
       kCancelled},
      {"cancelled, British spelling, 487", FAILED, 487, "Cancelled", remote, false, false, false,
       kCancelled},
      {"cancelled with 100", FAILED, 100, "Canceled", local, false, false, false, kCancelled},
      {"cancelled with another status", FAILED, 500, "Canceled", local, false, false, false,
       kConnection, true},
      {"cancelled after the answer", FAILED, std::nullopt, "Canceled", local, false, true, false,
       kOther, true},
      {"no answer", FAILED, std::nullopt, "No Answer", local, false, false, true, kNoAnswer},
      {"no answer 408", FAILED, 408, "No Answer", remote, false, false, false, kNoAnswer},
      {"no answer 480", FAILED, 480, "No Answer", local, false, false, false, kNoAnswer},
      {"no answer 487", FAILED, 487, "no answer", local, false, false, false, kNoAnswer},
      {"incoming call expired", FAILED, std::nullopt, "Expires", system, false, false, true,
       kNoAnswer},
      {"no answer with another status from the peer", FAILED, 486, "No Answer", remote, false,
       false, false, kBusy},
      {"remote 486", FAILED, 486, "Busy", remote, false, false, false, kBusy},
      {"remote 600", FAILED, 600, "Busy", remote, false, false, false, kBusy},
      {"remote busy without a status", FAILED, std::nullopt, "Busy", remote, false, false, false,
       kBusy},
      {"remote busy cause with a status of its own", FAILED, 404, "Busy", remote, false, false,
       false, kUnreachable, true},
      {"remote 603", FAILED, 603, "Rejected", remote, false, false, false, kDeclined},
      {"remote rejected without a status", FAILED, std::nullopt, "Rejected", remote, false, false,
       false, kDeclined},
      {"remote 487", FAILED, 487, "SIP Failure Code", remote, false, false, false, kCancelled},
      {"remote 480", FAILED, 480, "Unavailable", remote, false, false, false, kUnavailable},
      {"remote unavailable without a status", FAILED, std::nullopt, "Unavailable", remote, false,
       false, false, kUnavailable},
      {"remote 408 while ringing", FAILED, 408, "Unavailable", remote, false, false, true,
       kNoAnswer},
      {"remote 408 while not ringing", FAILED, 408, "Unavailable", remote, false, false, false,
       kNoResponse, true},
      {"a technical cause from the peer is no busy", FAILED, 486, "Connection Error", remote, false,
       false, false, kConnection, true},
      {"486 by the system is no busy", FAILED, 486, "Busy", system, false, false, false, kOther,
       true},
      {"486 after the answer is no busy", FAILED, 486, "Busy", remote, false, true, false, kOther,
       true},
  });
}

// An ordinary end needs the kind ENDED, no status of 400 or above and no technical cause. The rows
// at 399 and 400 mark the border, "RTP Timeout" shows a cause overriding a missing status, and the
// last row repeats the first with FAILED in place of ENDED to show that the kind alone changes the
// result.
TEST(SipCallTerminationTest, NormalEnds) {
  check({
      {"BYE without a status", ENDED, std::nullopt, "Terminated", remote, false, true, false,
       kEnded},
      {"BYE with 200", ENDED, 200, "Terminated", local, false, true, false, kEnded},
      {"ended without a cause record", ENDED, std::nullopt, std::nullopt, std::nullopt, false, true,
       false, kEnded},
      {"ended with 399", ENDED, 399, "Redirected", remote, false, true, false, kEnded},
      {"ended with 400 is a failure", ENDED, 400, "SIP Failure Code", remote, false, true, false,
       kOther, true},
      {"ended by lost audio is a failure", ENDED, std::nullopt, "RTP Timeout", local, false, true,
       false, kAudioLost, true},
      {"FAILED is never a normal end", FAILED, std::nullopt, "Terminated", remote, false, true,
       false, kOther, true},
  });
}

TEST(SipCallTerminationTest, FailuresTellWhatToDo) {
  // Answered calls, so that none of the pre-answer rules applies.
  const auto failed = [](std::string name, std::optional<std::int64_t> status,
                         std::optional<std::string> cause, std::string message) {
    // Fixes what the rows below have in common: a remote originator, wasConnected set, the other
    // two flags clear and failure expected. Each row is then left with its name, status, cause and
    // sentence.
    return Case{std::move(name), FAILED, status, std::move(cause),   remote,
                false,           true,   false,  std::move(message), true};
  };
  // Where status and cause point to different advice, two rows settle which wins: denied media
  // access beats 403, and 401 beats "Not Found". The 600 row is the counterpart of "remote 600"
  // above, which is busy before the answer and the general sentence after it. A cause of nothing
  // but spaces is still a record, yet it gives the same general sentence as no record.
  check({
      failed("media access denied", std::nullopt, "User Denied Media Access", kMicrophone),
      failed("media access denied wins over 403", 403, "User Denied Media Access", kMicrophone),
      failed("RTP time-out", std::nullopt, "RTP Timeout", kAudioLost),
      failed("WebRTC error", std::nullopt, "WebRTC Error", kAudioStart),
      failed("401", 401, "SIP Failure Code", kAuthentication),
      failed("407", 407, "SIP Failure Code", kAuthentication),
      failed("authentication error", std::nullopt, "Authentication Error", kAuthentication),
      failed("401 wins over not found", 401, "Not Found", kAuthentication),
      failed("403", 403, "SIP Failure Code", kForbidden),
      failed("404", 404, "Not Found", kUnreachable),
      failed("410", 410, "Unavailable", kUnreachable),
      failed("424", 424, "SIP Failure Code", kUnreachable),
      failed("430", 430, "Unavailable", kUnreachable),
      failed("484", 484, "Address Incomplete", kUnreachable),
      failed("604", 604, "Not Found", kUnreachable),
      failed("not found without a status", std::nullopt, "Not Found", kUnreachable),
      failed("address incomplete without a status", std::nullopt, "Address Incomplete",
             kUnreachable),
      failed("488", 488, "Incompatible SDP", kMedia),
      failed("606", 606, "Incompatible SDP", kMedia),
      failed("incompatible SDP", std::nullopt, "Incompatible SDP", kMedia),
      failed("missing SDP", std::nullopt, "Missing SDP", kMedia),
      failed("bad media description", std::nullopt, "Bad Media Description", kMedia),
      failed("408", 408, "Unavailable", kNoResponse),
      failed("request time-out", std::nullopt, "Request Timeout", kNoResponse),
      failed("no ACK", std::nullopt, "No ACK", kNoResponse),
      failed("connection error", std::nullopt, "Connection Error", kConnection),
      failed("dialog error", std::nullopt, "Dialog Error", kConnection),
      failed("500", 500, "SIP Failure Code", kConnection),
      failed("503", 503, "SIP Failure Code", kConnection),
      failed("599", 599, "SIP Failure Code", kConnection),
      failed("internal error", std::nullopt, "Internal Error", kOther),
      failed("600 after the answer", 600, "Busy", kOther),
      failed("no cause record at all", std::nullopt, std::nullopt, kOther),
      failed("an empty cause", std::nullopt, "   ", kOther),
  });
}

}  // namespace
}  // namespace quillmarsh
