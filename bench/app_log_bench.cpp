// The structured log's costs: writing a typical entry (every text through the redactor, the
// entry's JSON line, the tails), cleaning a 4 KB SIP message, and cleaning hostile inputs of
// 65,536 characters built to make a backtracking pattern explode. The aims: a log line in under
// 5 µs, and no hostile input above a few milliseconds.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include <QString>
#include <QStringList>

#include "core/diagnostics/app_log.h"
#include "core/diagnostics/log_redactor.h"

namespace quillmarsh {
namespace {

// The returned list holds 27 values: 24 generated ones, an account name, a realm-like name and a
// WebSocket address. Most benchmarks below register it before their loop, so the redactor has a
// realistic number of values to look for while the registration itself stays out of the timing.
QStringList sessionSecrets() {
  // About what a signed-in run registers: vault values, sign-in, session ids, voice credentials.
  QStringList secrets;
  // Each value differs in both its parts, so no two are equal: i = 3 gives "secret-value-3-23757".
  for (int i = 0; i < 24; ++i) secrets << QStringLiteral("secret-value-%1-%2").arg(i).arg(i * 7919);
  secrets << "alice"
          << "acme-corp"
          << "wss://sip.example.net:5065";
  return secrets;
}

// The log and its secrets are set up once, and every iteration writes to that same log, so the
// time is that of a write to a log already in use, not to a fresh one.
void BM_WriteTypicalEntry(benchmark::State& state) {
  FakeClock clock;
  AppLog log(AppLogOptions{&clock, {}});  // never started: memory only, no file work
  log.redactor().registerSecrets(sessionSecrets());
  // Built outside the loop so that making the exception is not timed. The assignment to
  // details.error below is timed, as part of what a caller pays.
  const std::runtime_error error(
      "SocketException: Connection refused (OS Error: Connection refused, errno = 111), "
      "address = 10.20.30.40, port = 51234");
  for (auto _ : state) {
    // Built anew in each pass, as a caller would do for every entry, so filling the details counts
    // towards the measured time.
    LogDetails details;
    details.operation = QStringLiteral("kazoo_api._request");
    details.correlationId = QStringLiteral("kazoo-42");
    details.error = error;
    log.write(LogSeverity::warning, LogSource::network, QStringLiteral("Operation failed"),
              details);
  }
  // One entry per iteration, so the report also shows entries per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTypicalEntry);

// The counterpart of BM_WriteTypicalEntry without an error or a correlation id. It has less text
// to clean, but its severity, source and essential flag differ too, so the gap between the two is
// not the price of the error alone.
void BM_WritePlainEntry(benchmark::State& state) {
  FakeClock clock;
  AppLog log(AppLogOptions{&clock, {}});
  log.redactor().registerSecrets(sessionSecrets());
  for (auto _ : state) {
    LogDetails details;
    details.operation = QStringLiteral("sip_registrator.register");
    details.essential = true;
    log.write(LogSeverity::info, LogSource::sip, QStringLiteral("Registration refreshed"), details);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePlainEntry);

// The parts of a typical write, to see where its time goes.
void BM_CleanTypicalMessage(benchmark::State& state) {
  LogRedactor redactor("0123456789abcdef");
  redactor.registerSecrets(sessionSecrets());
  // The typical entry's message and error text joined into one string, so clean() meets both in a
  // single call.
  const QString message = QStringLiteral(
      "Operation failed: SocketException: Connection refused (OS Error: Connection refused, "
      "errno = 111), address = 10.20.30.40, port = 51234");
  // The result is not used otherwise; DoNotOptimize keeps the compiler from dropping the work that
  // makes it.
  for (auto _ : state) benchmark::DoNotOptimize(redactor.clean(message));
}
BENCHMARK(BM_CleanTypicalMessage);

// The text has 18 characters and contains none of the registered secrets, so this shows what a
// clean costs when there is no secret to replace.
void BM_CleanShortText(benchmark::State& state) {
  LogRedactor redactor("0123456789abcdef");
  redactor.registerSecrets(sessionSecrets());
  const QString operation = QStringLiteral("kazoo_api._request");
  for (auto _ : state) benchmark::DoNotOptimize(redactor.clean(operation, 120));
}
BENCHMARK(BM_CleanShortText);

// No secrets are registered here, so their number has no part in this time.
void BM_Correlation(benchmark::State& state) {
  LogRedactor redactor("0123456789abcdef");
  const QString id = QStringLiteral("kazoo-42");
  for (auto _ : state) benchmark::DoNotOptimize(redactor.correlation(id));
}
BENCHMARK(BM_Correlation);

// The fields are filled in as if already cleaned ("[ip]" for the address, a "ref_" correlation),
// so no redactor takes part and only building the entry is timed. The fields are passed without
// std::move: a moved-from set could leave later iterations with empty texts to encode.
void BM_EncodeEntry(benchmark::State& state) {
  AppLogEntry::Fields fields;
  fields.session = QStringLiteral("0123456789abcdef");
  fields.sequence = 1234;
  fields.level = LogSeverity::warning;
  fields.source = LogSource::network;
  fields.message = QStringLiteral(
      "Operation failed: SocketException: Connection refused (OS Error: Connection refused, "
      "errno = 111), address = [ip], port = 51234");
  fields.operation = QStringLiteral("kazoo_api._request");
  fields.correlation = QStringLiteral("ref_abcdefghijkl");
  for (auto _ : state) benchmark::DoNotOptimize(AppLogEntry(fields));
}
BENCHMARK(BM_EncodeEntry);

// Puts together an INVITE with digest credentials, a blank line and an SDP body, always exactly
// 4,096 characters long. BM_CleanSipHeaders depends on the blank line between the two parts.
QString sipInvite() {
  QString text = QStringLiteral(
      "INVITE sip:2001@acme.sip.example.net SIP/2.0\r\n"
      "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5551234;rport\r\n"
      "Max-Forwards: 69\r\n"
      "To: <sip:2001@acme.sip.example.net>\r\n"
      "From: \"Alice Example\" <sip:user_8kd93@acme.sip.example.net>;tag=8shd72ksl2\r\n"
      "Call-ID: 3kd8s7dj2ls9d8f7g6h5j4k3l2\r\n"
      "CSeq: 2 INVITE\r\n"
      "Authorization: Digest algorithm=MD5, username=\"user_8kd93\", "
      "realm=\"acme.sip.example.net\", "
      "nonce=\"5f4dcc3b5aa765d61d8327deb882cf99\", uri=\"sip:2001@acme.sip.example.net\", "
      "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, cnonce=\"9d8s7f6g5h4j\", "
      "nc=00000001\r\n"
      "Contact: <sip:user_8kd93@df7jal23ls0d.invalid;transport=ws;ob>\r\n"
      "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\r\n"
      "Supported: ice,replaces,outbound,timer\r\n"
      "Session-Expires: 1800\r\n"
      "User-Agent: Quillmarsh 1.0\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 2600\r\n"
      "\r\n"
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS 7b3f1f0e-6f3a-4c35-9b53-2a8ad1f6f0aa\r\n"
      "m=audio 54321 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
      "c=IN IP4 192.168.1.23\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n");
  for (int i = 0; i < 12; ++i) {
    text += QStringLiteral(
                "a=candidate:%1 1 udp 2122260223 192.168.1.%2 5%3 typ host generation 0 "
                "network-id 1\r\n")
                .arg(1000000 + i)
                .arg(20 + i)
                .arg(4000 + i);
  }
  text += QStringLiteral(
      "a=candidate:842163049 1 udp 1686052607 203.0.113.7 54321 typ srflx raddr 192.168.1.23 "
      "rport 54321 generation 0\r\n"
      "a=candidate:9 1 udp 1 2001:db8::8a2e:370:7334 5000 typ host\r\n"
      "a=ice-ufrag:8hjK\r\n"
      "a=ice-pwd:asd88fgpdd777uzjYhagZg9dsa\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:"
      "C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sendrecv\r\n"
      "a=msid:7b3f1f0e-6f3a-4c35-9b53-2a8ad1f6f0aa 0b8f2e2d-5d3a-4fd6-8a71-bc5a8e5c3d21\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=rtcp-fb:111 transport-cc\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:13 CN/8000\r\n"
      "a=rtpmap:110 telephone-event/48000\r\n"
      "a=rtpmap:126 telephone-event/8000\r\n"
      "a=ssrc:3735928559 cname:4TOk42mSjXCkVIa6\r\n"
      "a=ssrc:3735928559 msid:7b3f1f0e-6f3a-4c35-9b53-2a8ad1f6f0aa 0b8f2e2d-5d3a\r\n");
  while (text.size() < 4096) text += QStringLiteral("a=x-padding:0123456789\r\n");
  // The padding is added in whole lines of 24 characters and can overshoot by up to 23, so the end
  // is cut to keep the size exact.
  text.truncate(4096);
  return text;
}

void BM_CleanSipMessage4K(benchmark::State& state) {
  LogRedactor redactor("0123456789abcdef");
  redactor.registerSecrets(sessionSecrets());
  const QString message = sipInvite();
  for (auto _ : state) benchmark::DoNotOptimize(redactor.clean(message, 8192));
  // size() counts UTF-16 units. The message is plain ASCII, so its 4,096 units equal its size in
  // UTF-8, and the rate reads as bytes of SIP text.
  state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_CleanSipMessage4K);

// The headers of the same message, as the SIP stack logs a message without its body.
void BM_CleanSipHeaders(benchmark::State& state) {
  LogRedactor redactor("0123456789abcdef");
  redactor.registerSecrets(sessionSecrets());
  const QString message = sipInvite();
  // The first blank line ends the headers; the last header's own line end is left off. Without a
  // blank line indexOf would give -1, and left(-1) returns the whole text, so the body would be
  // measured too.
  const QString headers = message.left(message.indexOf(QStringLiteral("\r\n\r\n")));
  for (auto _ : state) benchmark::DoNotOptimize(redactor.clean(headers));
}
BENCHMARK(BM_CleanSipHeaders);

// The unit must not be empty, or the loop would never end. The last copy may be cut: "1:1g" at
// size 10 gives "1:1g1:1g1:".
QString repeated(const QString& unit, qsizetype size) {
  QString text;
  while (text.size() < size) text += unit;
  text.truncate(size);
  return text;
}

// Each hostile input repeats its unit up to 65,536 characters, with sensitive values at the end.
void registerHostileInputs() {
  // Each pair is the benchmark's name suffix and the unit to repeat. Units with doubled
  // backslashes hold the escape as visible text (a backslash and an n), the others the real
  // control character.
  static const char* const kUnits[][2] = {
      {"letters", "a"},
      {"ipv6_runs", "1:"},
      {"ipv6_colons", "::"},
      {"ipv6_near_miss", "1:1g"},
      {"ipv6_zones", "::%a"},
      {"ipv4_runs", "1.1.1."},
      {"clock_times", "12:34:56 "},
      {"jwt_no_dot", "eyJ-"},
      {"jwt_dots", "eyJa."},
      {"capital_words", "A "},
      {"request_lines", "A SIP/2.0"},
      {"sixteen_capitals", "ABCDEFGHIJKLMNOP "},
      {"number_runs", "1 ("},
      {"mail_local_runs", "a."},
      {"mail_at_runs", "a@"},
      {"folded_lines", "\r\n b"},
      {"auth_headers", "Authorization: x\n "},
      {"open_quotes", "password=\""},
      {"open_single_quotes", "token:'"},
      {"media_lines", "\nc="},
      {"identity_lines", "\nfrom:"},
      {"home_paths", "/home/"},
      {"timestamps", "2026-01-01T00:00:00Z"},
      {"bearer", "bearer "},
      {"hex", "0123456789abcdef"},
      {"escapes", "\x1B[1"},
      {"sip_uris", "sip:"},
      {"header_blanks", "Authorization \t"},
      {"escaped_folds", "Authorization: x\\r\\n "},
      {"lone_cr_folds", "Authorization: x\r "},
      {"escaped_line_ends", "\\n"},
      {"backslashes", "\\"},
      {"credential_attributes", "a=ice-pwd"},
      {"escaped_media_lines", "\\na="},
  };
  // Placed last, so the values come only after the whole hostile run.
  const QString tail =
      QStringLiteral(" \n password=hunter2 10.1.2.3 fe80::99 bob@example.com 5551234567");
  for (const auto& unit : kUnits) {
    // The tail's length is taken off first, so the input is exactly kInputCap long with the tail
    // inside it: 64 of 65,536 characters leave 65,472 for the repeated unit.
    const QString input =
        repeated(QString::fromUtf8(unit[1]), LogRedactor::kInputCap - tail.size()) + tail;
    // The lambda captures the input by value because it runs long after this loop's variables are
    // gone.
    benchmark::RegisterBenchmark((std::string("BM_CleanHostile/") + unit[0]).c_str(),
                                 [input](benchmark::State& state) {
                                   // No secrets are registered, so these times come from the input
                                   // and the redactor's own rules.
                                   LogRedactor redactor("0123456789abcdef");
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(redactor.clean(input));
                                 })
        ->Unit(benchmark::kMillisecond);
  }
}

// Initialising this constant registers the hostile benchmarks during static initialisation, as the
// BENCHMARK macro does for the others. The comma operator drops the void result and yields true.
const bool kRegistered = (registerHostileInputs(), true);

}  // namespace
}  // namespace quillmarsh
