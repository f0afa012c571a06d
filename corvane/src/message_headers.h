#pragma once
// Reading received headers the way dialogs, the registrator and subscribers need them.
#include <corvane/sip_message.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::detail {

// The longest lifetime taken from a registrar or a notifier (a week); a longer grant counts as
// this, so that no timer arithmetic on what a peer sent can overflow.
inline constexpr std::int64_t kMaxGrantedLifetime = 7 * 24 * 3600;

// The name-addr of every Contact value that could be built, in order.
inline std::vector<std::shared_ptr<NameAddrHeader>> contactAddresses(
    const IncomingMessage& message) {
  std::vector<std::shared_ptr<NameAddrHeader>> out;
  if (const auto* entries = message.headers.find("Contact")) {
    for (const HeaderEntry& entry : *entries) {
      if (entry.parsed && entry.parsed->isNameAddr()) out.push_back(entry.parsed->nameAddr());
    }
  }
  return out;
}

// The first Contact value's name-addr; null when there is none that could be built.
inline std::shared_ptr<NameAddrHeader> firstContact(const IncomingMessage& message) {
  auto contacts = contactAddresses(message);
  return contacts.empty() ? nullptr : contacts.front();
}

// The text as a whole decimal integer (an optional sign, then digits, with white space around
// allowed); none for anything else, also for a number beyond 64 bits.
inline std::optional<std::int64_t> wholeInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvane::detail
