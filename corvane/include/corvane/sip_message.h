#pragma once
// The SIP message model. `IncomingRequest` and `IncomingResponse` are what the wire parser makes
// of a received text (parser.h); a plain `IncomingMessage` carries the finished text of a
// response the stack sends. `OutgoingRequest` is a request the stack builds and writes with
// `toString`; `Contact` is the user agent's own contact value.
//
// Header names are kept in the canonical form of utils::headerize, so every lookup ignores the
// letter case a caller writes. Every text written ends its lines with CR LF, and Content-Length
// counts the body's bytes.
#include <corvane/constants.h>
#include <corvane/data.h>
#include <corvane/grammar_value.h>
#include <corvane/name_addr_header.h>
#include <corvane/ordered_map.h>
#include <corvane/sdp_reader.h>
#include <corvane/uri.h>

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class UA;
class SocketTransport;
class ServerTransaction;
class CancellableClientTransaction;

// One header line of a received message: the value text, trimmed, and its parsed value once it
// was parsed.
struct HeaderEntry {
  std::string raw;
  std::optional<GrammarValue> parsed;
};

// The entries of one header name, with the interface of a std::vector. Most headers come once
// in a message, so the first entry is held in place and only a second one moves the list to the
// heap: a received message does not allocate a list per header line.
class HeaderEntries {
 public:
  using value_type = HeaderEntry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = HeaderEntry&;
  using const_reference = const HeaderEntry&;
  using pointer = HeaderEntry*;
  using const_pointer = const HeaderEntry*;
  using iterator = HeaderEntry*;
  using const_iterator = const HeaderEntry*;

  HeaderEntries() noexcept {}
  HeaderEntries(std::initializer_list<HeaderEntry> items) {
    for (const HeaderEntry& item : items) push_back(item);
  }
  HeaderEntries(const HeaderEntries& other) {
    if (other.spilled_) {
      more_ = other.more_;
      spilled_ = true;
    } else if (other.held_) {
      new (&one_) HeaderEntry(other.one_);
      held_ = true;
    }
  }
  HeaderEntries(HeaderEntries&& other) noexcept { take(other); }
  HeaderEntries& operator=(const HeaderEntries& other) {
    if (this != &other) {
      HeaderEntries copy(other);
      clearAll();
      take(copy);
    }
    return *this;
  }
  HeaderEntries& operator=(HeaderEntries&& other) noexcept {
    if (this != &other) {
      clearAll();
      take(other);
    }
    return *this;
  }
  ~HeaderEntries() { dropOne(); }

  size_type size() const noexcept { return spilled_ ? more_.size() : held_ ? 1 : 0; }
  bool empty() const noexcept { return size() == 0; }
  size_type capacity() const noexcept { return spilled_ ? more_.capacity() : 1; }
  HeaderEntry* data() noexcept { return spilled_ ? more_.data() : &one_; }
  const HeaderEntry* data() const noexcept { return spilled_ ? more_.data() : &one_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  HeaderEntry& operator[](size_type i) { return data()[i]; }
  const HeaderEntry& operator[](size_type i) const { return data()[i]; }
  HeaderEntry& at(size_type i) {
    if (i >= size()) throw std::out_of_range("HeaderEntries::at");
    return data()[i];
  }
  const HeaderEntry& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("HeaderEntries::at");
    return data()[i];
  }
  HeaderEntry& front() { return data()[0]; }
  const HeaderEntry& front() const { return data()[0]; }
  HeaderEntry& back() { return data()[size() - 1]; }
  const HeaderEntry& back() const { return data()[size() - 1]; }

  template <class... Args>
  HeaderEntry& emplace_back(Args&&... args) {
    if (spilled_) {
      // Built by braces: an aggregate made from parenthesised arguments is not for every compiler.
      if constexpr (sizeof...(Args) == 0) {
        return more_.emplace_back();
      } else {
        return more_.emplace_back(HeaderEntry{std::forward<Args>(args)...});
      }
    }
    if (!held_) {
      new (&one_) HeaderEntry{std::forward<Args>(args)...};
      held_ = true;
      return one_;
    }
    // The new entry is made before the held one moves, since the arguments may refer to it.
    HeaderEntry item{std::forward<Args>(args)...};
    std::vector<HeaderEntry> list;
    list.reserve(2);
    list.push_back(std::move(one_));
    list.push_back(std::move(item));
    dropOne();
    more_ = std::move(list);
    spilled_ = true;
    return more_.back();
  }
  void push_back(const HeaderEntry& item) { emplace_back(item); }
  void push_back(HeaderEntry&& item) { emplace_back(std::move(item)); }
  void pop_back() {
    if (spilled_) {
      more_.pop_back();
    } else {
      dropOne();
    }
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = first - begin();
    if (spilled_) {
      more_.erase(more_.begin() + from, more_.begin() + (last - begin()));
    } else if (first != last) {
      dropOne();
    }
    return begin() + from;
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  void clear() noexcept {
    more_.clear();
    dropOne();
  }
  void reserve(size_type n) {
    if (spilled_) {
      more_.reserve(n);
    } else if (n > 1) {
      std::vector<HeaderEntry> list;
      list.reserve(n);
      if (held_) list.push_back(std::move(one_));
      dropOne();
      more_ = std::move(list);
      spilled_ = true;
    }
  }


 private:
  void dropOne() noexcept {
    if (held_) {
      one_.~HeaderEntry();
      held_ = false;
    }
  }
  void clearAll() noexcept {
    dropOne();
    std::vector<HeaderEntry>().swap(more_);
    spilled_ = false;
  }
  // Takes the entries of an emptied-out `other` (which is left empty and held in place).
  void take(HeaderEntries& other) noexcept {
    if (other.spilled_) {
      more_ = std::move(other.more_);
      spilled_ = true;
      other.spilled_ = false;
    } else if (other.held_) {
      new (&one_) HeaderEntry(std::move(other.one_));
      held_ = true;
      other.dropOne();
    }
  }

  union {
    HeaderEntry one_;
  };
  std::vector<HeaderEntry> more_;
  bool held_ = false;     // `one_` is the one entry
  bool spilled_ = false;  // the entries are in `more_`
};

using IncomingHeaders = OrderedMap<HeaderEntries>;

class IncomingMessage {
 public:
  IncomingMessage() = default;
  virtual ~IncomingMessage() = default;

  // The whole message text as received; for a response the stack built, its text.
  std::string data;
  IncomingHeaders headers;
  // The request method; for a response, the method of its CSeq. None for an extension method.
  std::optional<SipMethod> method;
  std::optional<std::string> via_branch;
  std::string call_id;
  std::int64_t cseq = 0;
  std::shared_ptr<NameAddrHeader> from;
  std::optional<std::string> from_tag;
  std::shared_ptr<NameAddrHeader> to;
  std::optional<std::string> to_tag;
  std::optional<std::string> body = std::string();
  std::shared_ptr<const SdpDescription> sdp;
  std::optional<std::int64_t> status_code;
  std::optional<std::string> reason_phrase;
  std::optional<std::int64_t> session_expires;
  std::optional<std::string> session_expires_refresher;
  std::shared_ptr<ParsedData> event;
  std::shared_ptr<ParsedData> replaces;
  std::shared_ptr<NameAddrHeader> refer_to;

  // The raw text of the header's first entry; none when it is absent or has no entry.
  std::optional<std::string> getHeader(std::string_view name) const;
  // The raw texts of all its entries, in order.
  std::vector<std::string> getHeaders(std::string_view name) const;
  // Whether the map holds the name (also with an emptied list).
  bool hasHeader(std::string_view name) const;
  // Replaces the header's entries with one whose raw text is the value.
  void setHeader(std::string_view name, std::string value);
  // Appends an entry whose raw text is the value.
  void addHeader(std::string_view name, std::string value);

  // The parsed value of the header's entry at `idx`, parsed with the header's start rule and
  // kept on first use. None when the header or the entry is absent, or when the value does
  // not parse: the entry is then removed. Never throws on what was received.
  std::optional<GrammarValue> parseHeader(std::string_view name, std::size_t idx = 0);
  std::optional<GrammarValue> s(std::string_view name, std::size_t idx = 0) {
    return parseHeader(name, idx);
  }
  // parseHeader for a name already in canonical form and its start rule: what the wire parser
  // calls while it reads the message.
  std::optional<GrammarValue> parseCanonicalHeader(std::string_view canonical,
                                                   std::string_view rule, std::size_t idx = 0);
  // parseCanonicalHeader for the header's entry list the caller holds (a wire parser that has
  // just stored it): no lookup by name.
  std::optional<GrammarValue> parseHeaderEntry(HeaderEntries& list,
                                               std::string_view canonical, std::string_view rule,
                                               std::size_t idx = 0);

  // The body read by the installed SDP reader, kept after the first call. Throws NotReadyError
  // when no reader is installed.
  std::shared_ptr<const SdpDescription> parseSDP();
  void setBody(std::optional<std::string> value) { body = std::move(value); }

  const std::string& toString() const { return data; }
};

class IncomingRequest final : public IncomingMessage {
 public:
  explicit IncomingRequest(UA* ua) : ua(ua) {}

  UA* ua;
  std::shared_ptr<URI> ruri;
  // The transport the request arrived on; `replyStateless` writes to it.
  std::shared_ptr<SocketTransport> transport;
  // The server transaction created for the request; `reply` sends through it.
  std::weak_ptr<ServerTransaction> server_transaction;

  // Writes a response and hands it to the server transaction (nothing without one). Throws
  // TypeError "Invalid status_code: N" for a code outside 100 to 699.
  void reply(int status_code, std::optional<std::string> reason_phrase = std::nullopt,
             const std::vector<std::string>& extraHeaders = {},
             std::optional<std::string> body = std::nullopt, std::function<void()> onSuccess = {},
             std::function<void()> onFailure = {});
  // Writes a minimal response straight to the transport, without a transaction.
  void replyStateless(int status_code);

 private:
  // The Via, To, From, Call-ID and CSeq lines that every response repeats.
  void appendDialogLines(std::string& out, int status_code) const;
};

class IncomingResponse final : public IncomingMessage {};

// The named request parameters of OutgoingRequest's constructor.
struct OutgoingRequestParams {
  // One Route line per element.
  std::optional<std::vector<std::string>> route_set{};
  std::shared_ptr<URI> to_uri{};
  std::optional<std::string> to_tag{};
  std::optional<std::string> to_display_name{};
  std::shared_ptr<URI> from_uri{};
  std::optional<std::string> from_tag{};
  std::optional<std::string> from_display_name{};
  std::optional<std::string> call_id{};
  std::optional<std::int64_t> cseq{};
};

class OutgoingRequest {
 public:
  // Throws TypeError "OutgoingRequest: ctor parameters invalid!" without a Request-URI, and
  // AssertionError when neither the parameters nor the configuration give a From URI.
  OutgoingRequest(SipMethod method, std::shared_ptr<URI> ruri, UA* ua,
                  const OutgoingRequestParams& params = {},
                  std::vector<std::string> extraHeaders = {},
                  std::optional<std::string> body = std::nullopt);
  virtual ~OutgoingRequest() = default;

  UA* ua;
  // Canonical name to values, in the order headers were first set.
  OrderedMap<std::vector<std::string>> headers;
  SipMethod method;
  std::shared_ptr<URI> ruri;
  std::optional<std::string> body;
  // Whole header lines given by the caller, written as they are.
  std::vector<std::string> extraHeaders;
  std::shared_ptr<NameAddrHeader> to;
  std::shared_ptr<NameAddrHeader> from;
  std::string call_id;
  std::int64_t cseq = 0;
  std::shared_ptr<const SdpDescription> sdp;
  // The INVITE client transaction of this request, once there is one.
  std::weak_ptr<CancellableClientTransaction> transaction;

  // Removes the extra lines of that name, then stores the values under the canonical name (an
  // existing header keeps its place).
  void setHeader(std::string_view name, std::string value);
  void setHeader(std::string_view name, std::vector<std::string> values);
  std::optional<std::string> getHeader(std::string_view name) const;
  std::vector<std::string> getHeaders(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  std::shared_ptr<const SdpDescription> parseSDP();
  void setBody(std::optional<std::string> value) { body = std::move(value); }

  // The wire text, made anew on every call.
  std::string toString() const;
  // A copy for sending again (with credentials): the constructor's headers first, with the
  // copied values, then the other headers in this request's order.
  virtual std::shared_ptr<OutgoingRequest> clone() const;

 protected:
  // Copies what clone takes over into `copy`, made by the constructor.
  void copyInto(OutgoingRequest& copy) const;
};

// The first INVITE of an outgoing call; its body is set afterwards.
class InitialOutgoingInviteRequest final : public OutgoingRequest {
 public:
  InitialOutgoingInviteRequest(std::shared_ptr<URI> ruri, UA* ua,
                               const OutgoingRequestParams& params = {},
                               std::vector<std::string> extraHeaders = {});

  // Asks the INVITE client transaction to send a CANCEL; nothing before there is one.
  void cancel(std::optional<std::string> reason = std::nullopt);
  // A copy (an InitialOutgoingInviteRequest) that shares the transaction.
  std::shared_ptr<OutgoingRequest> clone() const override;
};

// The user agent's own contact.
class Contact {
 public:
  std::optional<std::string> pub_gruu;
  std::optional<std::string> temp_gruu;
  bool anonymous = false;
  bool outbound = false;
  std::shared_ptr<URI> uri;

  // "<" address [";ob"] ">": the temporary GRUU or the anonymous URI for an anonymous call,
  // else the public GRUU or the URI; ";ob" when outbound and no GRUU stood in.
  std::string toString() const;
};

// The Allow line that requests and OPTIONS answers carry.
inline constexpr std::string_view kAllowedMethods =
    "INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY";
inline constexpr std::string_view kAcceptedBodies = "application/sdp, application/dtmf-relay";

}  // namespace corvane
