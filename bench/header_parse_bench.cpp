// Header parsing side by side with GNU oSIP, on the same values in one run: a Via with branch and
// rport, a From with display name and tag, a Contact with GRUU parameters and expires, and a
// WWW-Authenticate digest challenge. Each iteration parses one value from its text into a fresh
// result and frees it, on both sides (corvane: Grammar::parse with the header's start rule;
// oSIP: init, parse, free of the header's structure).
#include <corvane/grammar.h>

#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>  // declares every header type of oSIP

#include <cstdint>
#include <string>

namespace {

constexpr const char* kVia =
    "SIP/2.0/WSS df7jal23ls0d.invalid;rport;branch=z9hG4bK2785417";
constexpr const char* kFrom = "\"Alice Liddell\" <sip:alice@pbx.example.com>;tag=8rc4ac4a1u";
constexpr const char* kContact =
    "<sip:alice@df7jal23ls0d.invalid;transport=ws>;"
    "pub-gruu=\"sip:alice@pbx.example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6\";"
    "temp-gruu=\"sip:tgruu.7hs==jd7vnzga5w7fajsc7-ajd6fabz0f8g5@pbx.example.com;gr\";"
    "+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\";reg-id=1;expires=600";
constexpr const char* kChallenge =
    "Digest realm=\"pbx.example.com\", nonce=\"ayDymmsg8W7IbL/rWprOZCrpZ+hi8jVI\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5, qop=\"auth\"";

void corvaneParse(benchmark::State& state, const char* text, const char* rule) {
  try {
    corvane::Grammar::parse(text, rule);
  } catch (const std::exception& e) {
    state.SkipWithError(("corvane rejects the value: " + std::string(e.what())).c_str());
    return;
  }
  for (auto _ : state) {
    corvane::GrammarValue value = corvane::Grammar::parse(text, rule);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::char_traits<char>::length(text)));
}

// One oSIP header type: its init, parse and free functions.
template <class T, int (*Init)(T**), int (*Parse)(T*, const char*), void (*Free)(T*)>
void osipParse(benchmark::State& state, const char* text) {
  static const int ready = parser_init();
  (void)ready;
  T* probe = nullptr;
  Init(&probe);
  const int status = Parse(probe, text);
  Free(probe);
  if (status != 0) {
    state.SkipWithError("oSIP rejects the value");
    return;
  }
  for (auto _ : state) {
    T* header = nullptr;
    Init(&header);
    benchmark::DoNotOptimize(Parse(header, text));
    Free(header);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::char_traits<char>::length(text)));
}

void osipVia(benchmark::State& state) {
  osipParse<osip_via_t, osip_via_init, osip_via_parse, osip_via_free>(state, kVia);
}
void osipFrom(benchmark::State& state) {
  osipParse<osip_from_t, osip_from_init, osip_from_parse, osip_from_free>(state, kFrom);
}
void osipContact(benchmark::State& state) {
  osipParse<osip_contact_t, osip_contact_init, osip_contact_parse, osip_contact_free>(state,
                                                                                    kContact);
}
void osipChallenge(benchmark::State& state) {
  osipParse<osip_www_authenticate_t, osip_www_authenticate_init, osip_www_authenticate_parse,
            osip_www_authenticate_free>(state, kChallenge);
}

}  // namespace

BENCHMARK_CAPTURE(corvaneParse, via, kVia, "Via");
BENCHMARK(osipVia)->Name("osip/via");
BENCHMARK_CAPTURE(corvaneParse, from, kFrom, "From");
BENCHMARK(osipFrom)->Name("osip/from");
BENCHMARK_CAPTURE(corvaneParse, contact, kContact, "Contact");
BENCHMARK(osipContact)->Name("osip/contact");
BENCHMARK_CAPTURE(corvaneParse, www_authenticate, kChallenge, "WWW_Authenticate");
BENCHMARK(osipChallenge)->Name("osip/www_authenticate");
