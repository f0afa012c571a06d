#include <corvane/data.h>
#include <corvane/errors.h>

#include <stdexcept>

namespace corvane {

namespace {

template <class T>
GrammarValue optional(const std::optional<T>& v) {
  return v ? GrammarValue(*v) : GrammarValue();
}

// A text slot emptied, out of line: a parse fills few of the record's slots, so the clear below
// is mostly tests of slots already empty, and its code stays small when the freeing of a text
// is not repeated in line for every slot.
[[gnu::noinline]] void resetFilled(std::optional<std::string>& slot) { slot.reset(); }

void reset(std::optional<std::string>& slot) {
  if (__builtin_expect(slot.has_value(), 0)) resetFilled(slot);
}
template <class T>
void reset(std::optional<T>& slot) {
  slot.reset();
}

// A container or object slot emptied, out of line for the same reason: the freeing of its
// entries is written once per kind, not in the clear below.
template <class C>
[[gnu::noinline]] void clearFilled(C& container) {
  container.clear();
}
template <class C>
void clearSlot(C& container) {
  if (__builtin_expect(!container.empty(), 0)) clearFilled(container);
}
template <class C>
void clearSlot(std::optional<C>& container) {
  if (!container) {
    container.emplace();
  } else {
    clearSlot(*container);
  }
}
[[gnu::noinline]] void resetFilled(std::shared_ptr<URI>& slot) { slot.reset(); }

}  // namespace

// Every member back to what `ParsedData()` gives (a member added to the record is added here
// too); containers keep their storage for the next parse.
void ParsedData::clear() {
  reset(host);
  reset(port);
  reset(host_type);
  reset(cseq);
  reset(method_text);
  reset(reason_phrase);
  if (uri) resetFilled(uri);
  clearSlot(uri_headers);
  clearSlot(uri_params);
  reset(scheme);
  reset(user);
  reset(status_code);
  reset(stale);
  reset(algorithm);
  clearSlot(params);
  clearSlot(multi_header);
  reset(display_name);
  reset(nonce);
  reset(from_tag);
  reset(opaque);
  reset(password);
  clearSlot(qop);
  reset(protocol);
  reset(realm);
  clearSlot(auth_params);
  reset(expires);
  reset(refresher);
  reset(reason);
  reset(branch);
  reset(tag);
  reset(to_tag);
  reset(state);
  reset(event);
  reset(uuid);
  reset(call_id_);
}

const std::string& ParsedData::call_id() const {
  if (!call_id_) throw std::logic_error("ParsedData.call_id was read before a rule set it");
  return *call_id_;
}

GrammarValue ParsedData::multiHeaderList(const std::vector<MultiHeaderEntry>& entries) {
  GrammarList list;
  list.reserve(entries.size());
  for (const auto& entry : entries) {
    auto map = std::make_shared<GrammarMap>();
    map->set("raw", GrammarValue(entry.raw));
    map->set("parsed", entry.parsed ? GrammarValue(entry.parsed) : GrammarValue());
    list.emplace_back(std::move(map));
  }
  return GrammarValue::list(std::move(list));
}

GrammarValue ParsedData::field(std::string_view name) const {
  auto textMap = [](const GrammarMap& map) { return GrammarValue(std::make_shared<GrammarMap>(map)); };
  if (name == "host") return optional(host);
  if (name == "port") return port ? GrammarValue(*port) : GrammarValue();
  if (name == "host_type") return optional(host_type);
  if (name == "cseq") return optional(cseq);
  if (name == "method") {
    auto m = method();
    return m ? GrammarValue(SipMethodHelper::getName(*m)) : GrammarValue();
  }
  if (name == "method_text") return optional(method_text);
  if (name == "reason_phrase") return optional(reason_phrase);
  if (name == "uri") return uri ? GrammarValue(uri) : GrammarValue();
  if (name == "uri_headers") {
    auto map = std::make_shared<GrammarMap>();
    for (const auto& [key, values] : uri_headers) {
      GrammarList list(values.begin(), values.end());
      map->set(key, GrammarValue::list(std::move(list)));
    }
    return GrammarValue(std::move(map));
  }
  if (name == "uri_params") return uri_params ? textMap(*uri_params) : GrammarValue();
  if (name == "scheme") return optional(scheme);
  if (name == "user") return optional(user);
  if (name == "status_code") return optional(status_code);
  if (name == "stale") return stale ? GrammarValue(*stale) : GrammarValue();
  if (name == "algorithm") return optional(algorithm);
  if (name == "params") return params ? textMap(*params) : GrammarValue();
  if (name == "multi_header") return multiHeaderList();
  if (name == "call_id") return GrammarValue(call_id());
  if (name == "display_name") return optional(display_name);
  if (name == "nonce") return optional(nonce);
  if (name == "from_tag") return optional(from_tag);
  if (name == "opaque") return optional(opaque);
  if (name == "password") return optional(password);
  if (name == "qop") {
    GrammarList list;
    for (const auto& q : qop) list.push_back(optional(q));
    return GrammarValue::list(std::move(list));
  }
  if (name == "protocol") return optional(protocol);
  if (name == "realm") return optional(realm);
  if (name == "auth_params") return textMap(auth_params);
  if (name == "expires") return optional(expires);
  if (name == "refresher") return optional(refresher);
  if (name == "reason") return optional(reason);
  if (name == "branch") return optional(branch);
  if (name == "tag") return optional(tag);
  if (name == "to_tag") return optional(to_tag);
  if (name == "state") return optional(state);
  if (name == "event") return optional(event);
  if (name == "uuid") return optional(uuid);
  throw ArgumentError("ParsedData has no field " + std::string(name));
}

}  // namespace corvane
