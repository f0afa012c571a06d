// Parsing typical URIs with URI::parse (the grammar's SIP_URI start rule), one benchmark per URI,
// and the start of the WebSocket transport (absoluteURI) and a request line's Request-URI.
#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/uri.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The result lives inside the loop body, so each iteration times its destruction along with the
// parse.
void parseUri(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto uri = corvane::URI::parse(text);
    benchmark::DoNotOptimize(uri);
  }
  state.SetItemsProcessed(state.iterations());
  // The length excludes the terminating null: plain_ws counts 34 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::char_traits<char>::length(text)));
}

// Takes the start rule by name and, unlike parseUri, reports items but no byte rate.
void parseRule(benchmark::State& state, const char* text, const char* rule) {
  for (auto _ : state) {
    auto value = corvane::Grammar::parse(text, rule);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void printUri(benchmark::State& state) {
  // Parsed once ahead of the loop, so only toString and the release of its string are timed.
  auto uri = corvane::URI::parse("sip:alice@example.com;transport=ws;lr?Subject=hi");
  for (auto _ : state) {
    std::string text = uri->toString();
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

BENCHMARK_CAPTURE(parseUri, plain_ws, "sip:alice@example.com;transport=ws");
BENCHMARK_CAPTURE(parseUri, gruu, "sip:alice@pbx.example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6;ob;transport=ws");
BENCHMARK_CAPTURE(parseUri, ipv6_host, "sips:bob@[2001:db8:85a3::8a2e:370:7334]:5061;transport=tls");
// The phone-context part stands before the @ and so belongs to the user, while user=phone after
// the host is a URI parameter.
BENCHMARK_CAPTURE(parseUri, tel_like_user, "sip:+14155550123;phone-context=example.com@gw.example.com;user=phone");
BENCHMARK_CAPTURE(parseUri, ipv4_with_headers, "sip:carol@192.0.2.10:5060;maddr=192.0.2.1;lr?Subject=hi&Priority=urgent");
BENCHMARK_CAPTURE(parseRule, websocket_url, "wss://sip.example.com:5065/ws", "absoluteURI");
// Same text as plain_ws, so the two results compare Grammar::parse with URI::parse.
BENCHMARK_CAPTURE(parseRule, request_uri, "sip:alice@example.com;transport=ws", "Request_URI");
BENCHMARK(printUri);
