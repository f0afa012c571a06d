#pragma once
// A second start's side of the single instance: it hands its phone link to the running instance,
// or only asks it to come to the front, over the running instance's local socket, and exits.
//
// One request per connection: the tag "QMSH", a kind ('L' a link, 'S' show the window, 'M' a
// start was given a malformed link: tell the user), a 32-bit big-endian byte count and the data
// (for a link its UTF-8 and one NUL, 2 to 2049 bytes; nothing for show and malformed). The answer is one byte: 1 accepted, 0 not accepted (try again).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmarsh::host {

inline constexpr char kHandOverTag[4] = {'Q', 'M', 'S', 'H'};
inline constexpr char kHandOverLink = 'L';
inline constexpr char kHandOverShow = 'S';
inline constexpr char kHandOverMalformed = 'M';
inline constexpr std::size_t kHandOverHeaderBytes = 9;
inline constexpr std::size_t kHandOverMinLinkBytes = 2;
inline constexpr std::size_t kHandOverMaxLinkBytes = 2049;
// How long one attempt waits for the running instance's answer.
inline constexpr std::chrono::milliseconds kHandOverAnswerTimeout{2000};

inline constexpr char kLinkNotReceivedMessage[] =
    "The running phone could not receive the link. Reopen it to try again.";

// The request bytes for a link (its UTF-8, the NUL added here) or for show.
std::string EncodeLinkRequest(std::string_view link);
std::string EncodeShowRequest();
std::string EncodeMalformedNotice();

// Makes one attempt. Returns 1 when the running instance accepted the link, 0 when it was not
// delivered (no instance listens yet) or not accepted (the caller tries again), and -1 when the
// request could not be sent or the answer did not come in time.
int ForwardLinkToRunningInstance(const std::string& socketPath, std::string_view link,
                                 std::chrono::milliseconds timeout = kHandOverAnswerTimeout);
// True when a running instance answered and brought its window up.
bool ActivateRunningInstance(const std::string& socketPath,
                             std::chrono::milliseconds timeout = kHandOverAnswerTimeout);

// One attempt to have the running instance tell its user that a start was given a malformed
// link (its window shows the message); false when no instance answered.
bool ReportMalformedLinkToRunningInstance(
    const std::string& socketPath, std::chrono::milliseconds timeout = kHandOverAnswerTimeout);

// What the hand-over needs from the system, for tests.
struct HandOverSteps {
  std::function<int(std::string_view link)> forward;
  std::function<bool()> activate;
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<void(const char* message)> report;  // one sentence on standard error
};

HandOverSteps SystemHandOverSteps(const std::string& socketPath);

// With a link, makes up to 50 attempts 100 ms apart and returns 0 once one is accepted; when the
// link could not be sent or was never accepted, reports kLinkNotReceivedMessage through `steps`
// and returns 1. Without a link, makes up to 20 attempts 100 ms apart to bring the window up and
// returns 0 in every case.
int HandOver(std::string_view link, const HandOverSteps& steps);

}  // namespace quillmarsh::host
