#include <corvane/grammar.h>
#include <corvane/header_catalogue.h>
#include <corvane/utils.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace corvane {

namespace {

using enum HeaderParsing;
using enum HeaderValueKind;

constexpr HeaderRule kStartLine{"", 0, "Request_Response", onArrival, record};

constexpr std::array<HeaderRule, 28> kHeaders = {{
    {"Via", 'v', "Via", onArrival, record},
    {"From", 'f', "From", onArrival, nameAddr},
    {"To", 't', "To", onArrival, nameAddr},
    {"Call-ID", 'i', "Call_ID", onArrival, text},
    {"CSeq", 0, "CSeq", onArrival, record},
    {"Contact", 'm', "Contact", onArrival, entries},
    {"Record-Route", 0, "Record_Route", onArrival, entries},
    {"Route", 0, "Route", onDemand, sequence},
    {"Max-Forwards", 0, "Max_Forwards", onArrival, integer},
    {"Expires", 0, "Expires", onDemand, integer},
    {"Min-Expires", 0, "Min_Expires", onDemand, integer},
    {"Supported", 0, "Supported", onDemand, firstAndRest, true},
    {"Require", 0, "Require", onDemand, firstAndRest},
    {"Proxy-Require", 0, "Proxy_Require", onDemand, firstAndRest},
    {"Subject", 0, "Subject", onDemand, text, true},
    {"Allow-Events", 0, "Allow_Events", onDemand, firstAndRest},
    {"Reason", 0, "Reason", onDemand, record},
    {"Refer-To", 'r', "Refer_To", onArrival, nameAddr},
    {"Replaces", 0, "Replaces", onArrival, record},
    {"WWW-Authenticate", 0, "WWW_Authenticate", onArrival, record},
    {"Proxy-Authenticate", 0, "Proxy_Authenticate", onArrival, record},
    {"Content-Type", 'c', "Content_Type", onArrival, text},
    {"Content-Length", 'l', "Content_Length", onArrival, integer},
    {"Content-Encoding", 0, "Content_Encoding", onDemand, sequence},
    {"Content-Disposition", 0, "Content_Disposition", onDemand, sequence},
    {"Event", 'o', "Event", onArrival, record},
    {"Subscription-State", 0, "Subscription_State", onDemand, record},
    {"Session-Expires", 'x', "Session_Expires", onArrival, record},
}};

// Whether headerize(name) is the canonical name: the same letters in any case, "_" for "-".
// Compared in place, since the incoming parser asks this for every header line it reads.
bool namesHeader(std::string_view name, std::string_view canonical) {
  if (name.size() != canonical.size()) return false;
  if (name == canonical) return true;  // as most peers write it
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '_') c = '-';
    char k = canonical[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k + 32);
    if (c != k) return false;
  }
  return true;
}

// The catalogue headers by the length of their name and its first letter in lower case: the
// incoming parser asks for every header line it reads, so a name is compared with the one or
// two headers of its bucket only.
class NameIndex {
 public:
  NameIndex() {
    for (const HeaderRule& header : kHeaders) {
      auto& bucket = buckets_[key(header.name)];
      auto free = std::find(bucket.begin(), bucket.end(), nullptr);
      if (free == bucket.end()) throw std::logic_error("a header name bucket is full");
      *free = &header;
    }
  }
  const HeaderRule* find(std::string_view name) const {
    for (const HeaderRule* header : buckets_[key(name)]) {
      if (!header) break;
      if (namesHeader(name, header->name)) return header;
    }
    return nullptr;
  }

 private:
  static std::size_t key(std::string_view name) {
    const auto first = static_cast<unsigned char>(name[0]) | 0x20;
    return (name.size() * 8 + first) % 64;
  }
  std::array<std::array<const HeaderRule*, 4>, 64> buckets_{};
};

const HeaderRule* byCompactForm(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const HeaderRule& header : kHeaders) {
    if (header.compact == c) return &header;
  }
  return nullptr;
}

}  // namespace

std::span<const HeaderRule> HeaderCatalogue::headers() { return kHeaders; }

const HeaderRule& HeaderCatalogue::startLine() { return kStartLine; }

std::string HeaderCatalogue::canonicalName(std::string_view name) {
  if (name.size() == 1) {
    if (const HeaderRule* header = byCompactForm(name[0])) return std::string(header->name);
  }
  return utils::headerize(name);
}

const HeaderRule* HeaderCatalogue::find(std::string_view name) {
  if (name.size() == 1) return byCompactForm(name[0]);
  if (name.empty()) return nullptr;
  static const NameIndex index;
  return index.find(name);
}

std::optional<GrammarValue> HeaderCatalogue::parse(std::string_view name, std::string_view value) {
  const HeaderRule* header = find(name);
  if (!header) return std::nullopt;
  return Grammar::parse(value, header->startRule);
}

bool HeaderCatalogue::isValueOf(const HeaderRule& header, const GrammarValue& value) {
  if (value.isAbsent()) return header.emptyGivesNoValue;
  switch (header.kind) {
    case record: return value.isParsedData();
    case nameAddr: return value.isNameAddr() || value == GrammarValue(-1);
    case entries:
      if (!value.isList()) return false;
      for (const GrammarValue& entry : value.items()) {
        if (!entry.isMap() || entry.map().size() != 2) return false;
        const GrammarValue* raw = entry.map().find("raw");
        const GrammarValue* parsed = entry.map().find("parsed");
        if (!raw || !raw->isText() || !parsed || !(parsed->isNameAddr() || parsed->isAbsent())) {
          return false;
        }
      }
      return true;
    case sequence: return value.isList();
    case integer: return value.isInteger();
    case text: return value.isText();
    case firstAndRest:
      return value.isList() && value.items().size() == 2 && value.items()[1].isList();
  }
  return false;
}

}  // namespace corvane
