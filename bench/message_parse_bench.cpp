// Whole-message parsing side by side with GNU oSIP, on the same messages in one run: a REGISTER,
// its 401 challenge, an INVITE with a 1 KB SDP offer, a 200 OK with Record-Route and Contact, and
// a NOTIFY with a dialog-info body. Each iteration parses one message from its text into a fresh
// result and frees it, on both sides (corvane: parser::parseMessage, which parses the start line
// and the headers read on arrival; oSIP: osip_message_init, osip_message_parse,
// osip_message_free).
#include <corvane/logger.h>
#include <corvane/parser.h>
#include <corvane/ua.h>

#include <benchmark/benchmark.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <string>

namespace {

// Copies the text one character at a time, writing CR LF for each LF, so the messages below can be
// spelled with a plain \n. Text must come in with bare LF only: a CR LF pair would leave as CR CR
// LF, and running the result through a second time would do just that.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out.push_back(c);
  }
  return out;
}

// Only the head is converted here. The body is appended byte for byte, so a caller must pass it
// with its CR LF endings in place, and the length then counts the bytes that really follow. The
// head has to end in \n, or Content-Length would run on from the last header. An empty body gives
// "Content-Length: 0" and the blank line that ends the message.
std::string withLength(std::string head, const std::string& body) {
  return crlf(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The Contact header is spread over two literals with no \n between them, so it stays one header
// line. Keep the helpers' order in mind when editing: this string is built during start-up, before
// the benchmarks take its address.
const std::string kRegister = withLength(
    "REGISTER sip:pbx.example.com SIP/2.0\n"
    "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921\n"
    "Max-Forwards: 69\n"
    "To: <sip:alice@pbx.example.com>\n"
    "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=ek2qizqzg8\n"
    "Call-ID: 215tlfkejc0hvv2j4r7n\n"
    "CSeq: 6636 REGISTER\n"
    "Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>;"
    "+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\";reg-id=1;expires=600\n"
    "Expires: 600\n"
    "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
    "Supported: path,gruu,outbound\n"
    "User-Agent: corvane-stack v0.5.3\n",
    "");

// Answers kRegister: Via branch, Call-ID, CSeq and From tag are the same, and the To header gains
// a tag. The challenge's three literals join into one header line.
const std::string kUnauthorized = withLength(
    "SIP/2.0 401 Unauthorized\n"
    "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921;rport=50412;received=192.0.2.7\n"
    "To: <sip:alice@pbx.example.com>;tag=b27e1a1d33761e85846fc98f5f3a7e58.61d2\n"
    "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=ek2qizqzg8\n"
    "Call-ID: 215tlfkejc0hvv2j4r7n\n"
    "CSeq: 6636 REGISTER\n"
    "WWW-Authenticate: Digest realm=\"pbx.example.com\", "
    "nonce=\"ayDymmsg8W7IbL/rWprOZCrpZ+hi8jVI\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5, qop=\"auth\"\n"
    "Server: kamailio (5.6.3 (x86_64/linux))\n",
    "");

// The result already has CR LF endings, as withLength expects of a body.
std::string sdpOffer() {
  std::string sdp = crlf(
      "v=0\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=group:BUNDLE 0\n"
      "a=msid-semantic: WMS stream\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\n"
      "c=IN IP4 0.0.0.0\n"
      "a=rtcp:9 IN IP4 0.0.0.0\n"
      "a=candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host generation 0\n"
      "a=candidate:2 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active generation 0\n"
      "a=ice-ufrag:Kx9a\n"
      "a=ice-pwd:zq8Ix3lGg5bD0r1nVw2kTjYm\n"
      "a=ice-options:trickle\n"
      "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:"
      "C2:43:F0:A1:58:D0:A1:2C:19:08\n"
      "a=setup:actpass\n"
      "a=mid:0\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
      "a=sendrecv\n"
      "a=msid:stream track\n"
      "a=rtcp-mux\n"
      "a=rtpmap:111 opus/48000/2\n"
      "a=rtcp-fb:111 transport-cc\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\n"
      "a=rtpmap:63 red/48000/2\n"
      "a=fmtp:63 111/111\n"
      "a=rtpmap:9 G722/8000\n"
      "a=rtpmap:0 PCMU/8000\n"
      "a=rtpmap:8 PCMA/8000\n"
      "a=rtpmap:13 CN/8000\n"
      "a=rtpmap:110 telephone-event/48000\n"
      "a=rtpmap:126 telephone-event/8000\n"
      "a=ssrc:1001 cname:x7Hc2Lp0QnRf\n"
      "a=ssrc:1001 msid:stream track\n");
  while (sdp.size() < 1024) sdp += "a=x-pad:0123456789abcdef\r\n";
  // At least 1024 bytes by now. A pad line is 26 bytes with its CR LF, so a text that needed
  // padding ends between 1024 and 1049 bytes, and a longer one is returned as it was.
  return sdp;
}

const std::string kInvite = withLength(
    "INVITE sip:bob@pbx.example.com SIP/2.0\n"
    "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK9942167\n"
    "Max-Forwards: 69\n"
    "To: <sip:bob@pbx.example.com>\n"
    "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
    "Call-ID: 215tlh1qgkv39rcxllm6\n"
    "CSeq: 347 INVITE\n"
    "Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws;ob>\n"
    "Content-Type: application/sdp\n"
    "Session-Expires: 90\n"
    "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
    "Supported: timer,ice,replaces,outbound\n"
    "User-Agent: corvane-stack v0.5.3\n",
    sdpOffer());

// Answers kInvite, with the same branch, Call-ID, CSeq and From tag. Record-Route appears twice,
// so the parsers meet a repeated header. The body goes through crlf separately because withLength
// converts the head alone.
const std::string kOk = withLength(
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK9942167;rport=50412;received=192.0.2.7\n"
    "Record-Route: <sip:203.0.113.10;transport=ws;r2=on;lr=on;ftag=1iytppfta0>\n"
    "Record-Route: <sip:203.0.113.10;r2=on;lr=on;ftag=1iytppfta0>\n"
    "To: <sip:bob@pbx.example.com>;tag=as6151ad25\n"
    "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
    "Call-ID: 215tlh1qgkv39rcxllm6\n"
    "CSeq: 347 INVITE\n"
    "Contact: <sip:bob@198.51.100.20:5060;transport=udp>\n"
    "Content-Type: application/sdp\n"
    "Session-Expires: 90;refresher=uac\n"
    "Require: timer\n",
    crlf("v=0\no=- 1 2 IN IP4 198.51.100.20\ns=-\nc=IN IP4 198.51.100.20\nt=0 0\n"
         "m=audio 40000 RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n"));

const std::string kNotify = withLength(
    "NOTIFY sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws SIP/2.0\n"
    "Via: SIP/2.0/WSS 203.0.113.10;branch=z9hG4bK3f2a.0\n"
    "Max-Forwards: 70\n"
    "To: <sip:alice@pbx.example.com>;tag=8rc4ac4a1u\n"
    "From: <sip:bob@pbx.example.com>;tag=a6c4-2f1e\n"
    "Call-ID: 215tl0d8s7hw3nq1kk0a\n"
    "CSeq: 12 NOTIFY\n"
    "Contact: <sip:203.0.113.10:5065;transport=ws>\n"
    "Event: dialog\n"
    "Subscription-State: active;expires=3599\n"
    "Content-Type: application/dialog-info+xml\n",
    crlf("<?xml version=\"1.0\"?>\n"
         "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"4\" state=\"full\" "
         "entity=\"sip:bob@pbx.example.com\">\n"
         "  <dialog id=\"c1f0d\" call-id=\"a84b4c76e66710\" local-tag=\"1928301774\" "
         "remote-tag=\"as6151ad25\" direction=\"recipient\">\n"
         "    <state>confirmed</state>\n"
         "    <remote><identity>sip:carol@pbx.example.com</identity></remote>\n"
         "  </dialog>\n"
         "</dialog-info>\n"));

// Built on the first call and shared by all later ones, so parsing is never charged for more than
// a lookup once the agent exists.
corvane::UA& userAgent() {
  static corvane::UA ua = [] {
    // Set before the agent is constructed, so that the lower log output already applies to its
    // construction and to the parsing that follows.
    corvane::logger().setLevel(corvane::LogLevel::error);
    corvane::Settings settings;
    settings.uri = corvane::URI::parse("sip:alice@pbx.example.com");
    return corvane::UA(settings, nullptr);
  }();
  return ua;
}

// The parse ahead of the loop does two jobs: it stops the run if the message is refused, so that a
// quick refusal is not reported as a fast parse, and it makes userAgent() build its static outside
// the timed loop.
void corvaneParseMessage(benchmark::State& state, const std::string* text) {
  if (!corvane::parser::parseMessage(*text, &userAgent())) {
    state.SkipWithError("corvane refuses the message");
    return;
  }
  for (auto _ : state) {
    // Declared inside the loop so that destroying the result is timed too, matching the free on
    // the oSIP side.
    auto message = corvane::parser::parseMessage(*text, &userAgent());
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are iterations times message size: 1,000 iterations over a 500-byte message count as
  // 500,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

// The function-local static runs parser_init once per process, before the first oSIP parse,
// however many messages are registered.
void osipParseMessage(benchmark::State& state, const std::string* text) {
  static const int ready = parser_init();
  (void)ready;
  osip_message_t* probe = nullptr;
  osip_message_init(&probe);
  const int status = osip_message_parse(probe, text->data(), text->size());
  // Freed before the status is looked at, so the refusing path releases the probe as well.
  osip_message_free(probe);
  if (status != 0) {
    state.SkipWithError("oSIP refuses the message");
    return;
  }
  for (auto _ : state) {
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    // The status is only kept from being optimized away; the probe has already shown that these
    // same bytes parse.
    benchmark::DoNotOptimize(osip_message_parse(message, text->data(), text->size()));
    osip_message_free(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

}  // namespace

// Without Name() the label would be the function name, a slash and the case name, here
// "corvaneParseMessage/register". The oSIP twin takes the same string's address, so both sides
// read identical bytes.
BENCHMARK_CAPTURE(corvaneParseMessage, register, &kRegister);
BENCHMARK_CAPTURE(osipParseMessage, register, &kRegister)->Name("osip/register");
BENCHMARK_CAPTURE(corvaneParseMessage, unauthorized, &kUnauthorized);
BENCHMARK_CAPTURE(osipParseMessage, unauthorized, &kUnauthorized)->Name("osip/unauthorized");
BENCHMARK_CAPTURE(corvaneParseMessage, invite_sdp, &kInvite);
BENCHMARK_CAPTURE(osipParseMessage, invite_sdp, &kInvite)->Name("osip/invite_sdp");
BENCHMARK_CAPTURE(corvaneParseMessage, ok_record_route, &kOk);
BENCHMARK_CAPTURE(osipParseMessage, ok_record_route, &kOk)->Name("osip/ok_record_route");
BENCHMARK_CAPTURE(corvaneParseMessage, notify_dialog_info, &kNotify);
BENCHMARK_CAPTURE(osipParseMessage, notify_dialog_info, &kNotify)->Name("osip/notify_dialog_info");
