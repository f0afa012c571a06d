#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

#include "core/diagnostics/log_redactor.h"
#include "core/diagnostics/sha256_state.h"
#include "qstring_printer.h"

namespace quillmarsh {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr char kSession[] = "0123456789abcdef";

QString repeatTo(const QString& unit, qsizetype size) {
  QString text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.truncate(size);
  return text;
}

struct Case {
  const char* name;
  QString input;
  QString expected;
};

// One case per rule, in the order the rules run, with the neighbours that must survive.
TEST(LogRedactor, CleansEachKindOfSensitiveText) {
  const Case cases[] = {
      {"none and numbers", QString(), QString()},
      {"terminal escapes", "\x1B[31mred\x1B[0m text", "red text"},
      {"control characters",
       QString::fromUtf8("a\x01"
                         "b\x7f\tc\r\nd\x0b"),
       QString::fromUtf8("ab\x7f\tc\r\nd")},
      {"folded authorization header",
       "Authorization: Digest username=\"alice\",\r\n  response=\"6629fae4\"\r\nMax-Forwards: 70",
       "[authentication header redacted]\r\nMax-Forwards: 70"},
      {"cookie and token headers", "set-cookie: sid=1\nX-Auth-Token: abc\nok",
       "[authentication header redacted]\n[authentication header redacted]\nok"},
      {"scheme credentials", "sent Bearer abc.def-ghi, then basic\tdXNlcjpw; done",
       "sent [credential redacted], then [credential redacted]; done"},
      {"blanks as ECMAScript knows them",
       QString::fromUtf8("Bearer\xc2\xa0"
                         "abc def"),
       "[credential redacted] def"},
      {"private field with equals", "password=hunter2, rest of words",
       "[private field redacted], rest of words"},
      {"private field in JSON", "{\"password\": \"hunter 2\", \"x\": 1}",
       "{[private field redacted], \"x\": 1}"},
      {"private fields in a query", "?user_id=42&pn-tok=abc;displayName:'Bob Smith'}",
       "?[private field redacted];[private field redacted]}"},
      {"endpoints", "connect wss://sip.example.com:5065/ws then HTTPS://x.y/z?q=1 now",
       "connect [endpoint] then [endpoint] now"},
      {"SIP addresses", "to sip:alice@example.com;transport=ws and <sips:bob@x> done",
       "to [sip address] and <[sip address]> done"},
      {"media lines keep their line ends",
       "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 x\r\nm=audio 9 RTP/SAVPF 111\r\n"
       "a=ice-pwd:pw\r\na=candidate:1 1 udp 1 x 9 typ host\r\na=rtpmap:111 opus/48000/2\r\n",
       "[media detail redacted]\r\n[media detail redacted]\r\n[media detail redacted]\r\n"
       "[media detail redacted]\r\nm=audio 9 RTP/SAVPF 111\r\n[media detail redacted]\r\n"
       "[media detail redacted]\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"SIP identity headers", "From: <x>;tag=1\r\nCSeq: 1 INVITE\r\nvia: SIP/2.0/WSS h\r\n",
       "[SIP identity redacted]\r\nCSeq: 1 INVITE\r\n[SIP identity redacted]\r\n"},
      {"only lines that start so, up to any line end",
       QString::fromUtf8("x From: a\nTo: b\ra=msid-semantic: WMS\xe2\x80\xa8"
                         "c=IN\r\nRoute:<x>"),
       QString::fromUtf8("x From: a\n[SIP identity redacted]\ra=msid-semantic: WMS\xe2\x80\xa8"
                         "[media detail redacted]\r\n[SIP identity redacted]")},
      {"IPv6 with zone", "peer fe80::1%eth0 up", "peer [ip] up"},
      {"IPv6 with IPv4 tail and brackets", "[::ffff:192.0.2.1]:5060", "[[ip]]:5060"},
      {"IPv6 before a full stop", "reached 2001:db8::1.", "reached [ip]."},
      {"IPv6 before a colon", "from ::1: refused", "from [ip]: refused"},
      {"clock times stay", "at 12:34:56 and 12:34:56.", "at 12:34:56 and 12:34:56."},
      {"IPv4", "host 10.0.0.12 port", "host [ip] port"},
      {"audio output ids", "output: guid = {0.0.0.00000000}.{abc}", "output: guid = [identifier]"},
      {"UUIDs", "id 123e4567-e89b-12d3-a456-426614174000 end", "id [identifier] end"},
      {"signed tokens", "jwt eyJhbGciOi.eyJzdWIiOiIx.sig_-x end", "jwt [token] end"},
      {"long hexadecimal ids", "ha1 5f4dcc3b5aa765d61d8327deb882cf99 x", "ha1 [identifier] x"},
      {"short hexadecimal runs stay", "ref deadbeef0123", "ref deadbeef0123"},
      {"user home folders", "/home/alice/.config/q and C:\\Users\\Bob\\AppData",
       "[user-home]/.config/q and [user-home]\\AppData"},
      {"timestamps stay", "at 2026-01-01T10:20:30.123456Z ok", "at 2026-01-01T10:20:30.123456Z ok"},
      {"telephone numbers", "call +1 (555) 123-4567 now", "call [number] now"},
      {"six digits stay, seven go", "code 123456 and 1234567", "code 123456 and [number]"},
      {"numbers beside a timestamp", "2026-01-01T10:20:30Z 5551234567",
       "2026-01-01T10:20:30Z [number]"},
      {"mail addresses", "mail bob.smith+x@example.co.uk now", "mail [address] now"},
      {"SIP request body",
       "INVITE sip:bob@x SIP/2.0\r\nCSeq: 2 INVITE\r\nContent-Length: 10\r\n\r\nv=0\r\nbody",
       "INVITE [sip address] SIP/2.0\r\nCSeq: 2 INVITE\r\nContent-Length: 10\n[body omitted]"},
      {"SIP response body", "SIP/2.0 200 OK\nX: y\n\nsecret body",
       "SIP/2.0 200 OK\nX: y\n[body omitted]"},
      {"no start line, no cut", "plain\r\n\r\ntext", "plain\r\n\r\ntext"},
  };
  const LogRedactor redactor(kSession);
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;
}

// Credentials under names nobody registered: what goes, and what is kept of the text around.
TEST(LogRedactor, CredentialFieldsGoWithTheirNames) {
  const Case cases[] = {
      {"a JSON key, nested", R"({"data":{"sipPassword":"x1"},"n":1})",
       R"({"data":{[private field redacted]},"n":1})"},
      {"single quotes and blanks", "{'client_secret' : 'x 1', 'a': 2}",
       "{[private field redacted], 'a': 2}"},
      {"an object value goes whole", R"({"credentials": {"a": "b", "c": [1]}, "n": 1})",
       R"({[private field redacted], "n": 1})"},
      {"a query parameter", "/cb?api-key=x1&page=2", "/cb?[private field redacted]&page=2"},
      {"an element keeps its tags", "<auth><Pin>1234</Pin></auth>",
       "<auth><Pin>[private field redacted]</Pin></auth>"},
      {"a tuple", "('password', 'x1')", "([private field redacted])"},
      {"a named value keeps its name", R"({"name":"X-Api-Key","value":"x1"})",
       R"({"name":"X-Api-Key",[private field redacted]})"},
      {"a bare authentication header value runs to the line end",
       "authorization=Digest response=\"x1\", nonce=\"n\"\nnext",
       "[private field redacted]\nnext"},
      {"a scheme word with a colon", "Bearer: x1, ok", "[credential redacted], ok"},
  };
  const LogRedactor redactor(kSession);
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;
}

// Text that only looks like a credential stays readable: SIP tags, branches and call ids (the
// transaction's and dialog's own ids, which a trace needs), a Digest nonce or cnonce (a
// challenge's random text, no credential), names that merely describe a credential (its type,
// length, policy) or contain a credential word inside another word (bypass, spin, signal),
// a key that names no credential ("key", "keyboard"), and dotted names that decode to no JSON
// object.
TEST(LogRedactor, LookAlikesStayReadable) {
  const QString texts[] = {
      "tag=9fxced76sl;branch=z9hG4bK776asdhds callId=a84b4c76e6 ftag=as1f",
      R"({"token_type":"Bearer","expires_in":3600})",
      "password_policy: strict, pin_length=6, secret-type: static, sig_alg=HS256",
      "bypass=1 spin: 2 passive=true signal: strong design: ok compass=N pinned=yes",
      "key=F5 keyboard: us sort_key=name monkey: 1",
      R"(Digest realm="sip", nonce="8f2c1a", cnonce="77aa", qop=auth)",
      "kazoo_api.request at app.log.write, version 1.2.3 on www.example.org",
      "stage passed: yes; tokens: 5; tokenizer=fast",
  };
  const LogRedactor redactor(kSession);
  for (const QString& text : texts) EXPECT_EQ(redactor.clean(text), text);
}

TEST(LogRedactor, TextFormsOfValues) {
  const LogRedactor redactor(kSession);
  EXPECT_EQ(redactor.clean(LogValue()), "");
  EXPECT_EQ(redactor.clean(42), "42");
  EXPECT_EQ(redactor.clean(1.5), "1.5");
  EXPECT_EQ(redactor.clean(true), "true");
  EXPECT_EQ(redactor.clean(std::runtime_error("boom password=x")), "boom [private field redacted]");
  EXPECT_EQ(redactor.clean(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  EXPECT_EQ(redactor.clean(std::make_exception_ptr(42)), "[unprintable error]");
}

TEST(LogRedactor, LoneSurrogatesAreReplacedAndTheRestIsStillCleaned) {
  const LogRedactor redactor(kSession);
  QString text = QStringLiteral("x");
  text += QChar(0xD800);
  text += QStringLiteral(" password=hunter2 ");
  text += QChar(0xDC00);
  const QString cleaned = redactor.clean(text);
  EXPECT_EQ(cleaned, QStringLiteral("x\uFFFD [private field redacted] \uFFFD"));
  // A pair that the length limit would cut in half is left out whole.
  QString pair = QStringLiteral("ab");
  pair += QString::fromUcs4(U"\U0001F600");
  EXPECT_EQ(redactor.clean(pair, 3), QStringLiteral("ab\u2026"));
}

TEST(LogRedactor, SecretsAreMaskedLongestFirstAndShortOnesOnlyAtBoundaries) {
  LogRedactor redactor(kSession);
  redactor.registerSecrets({"abc", "abcd", "abcdef", "", "Tr0ub4dor&3"});
  EXPECT_EQ(redactor.secretCount(), 4u);
  const Case cases[] = {
      {"longer value first", "abcdef", "[redacted]"},
      {"four or more inside words", "xabcdy", "x[redacted]y"},
      {"short value inside a word stays", "zabc abcz 1abc", "zabc abcz 1abc"},
      {"short value at punctuation goes", "(abc) abc.", "([redacted]) [redacted]."},
      {"metacharacters are literal", "pw Tr0ub4dor&3!", "pw [redacted]!"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;

  LogRedactor special(kSession);
  special.registerSecrets({"a.b", "(x"});
  EXPECT_EQ(special.clean("a.b axb (x"), "[redacted] axb [redacted]");
}

// Every form under which a registered value reaches a log: another case, NFD, controls and
// escapes inside it, JSON escapes, percent-encoding, and without the blanks it was registered
// with.
TEST(LogRedactor, RegisteredSecretsAreMaskedInEveryForm) {
  LogRedactor redactor(kSession);
  redactor.registerSecrets({QString::fromUtf8(" Tr0ub4dor&3x\n"), QString::fromUtf8("Ölmühle-7"),
                            QString::fromUtf8("Caf\xc3\xa9-Geheim"),
                            QString::fromUtf8("pa\"ss\\w\xc3\xb6rd-9"), "p@ss w#rd!", "pin"});
  EXPECT_TRUE(redactor.hasSecret("Tr0ub4dor&3x"));
  const Case cases[] = {
      {"trimmed when registered", "pw Tr0ub4dor&3x.", "pw [redacted]."},
      {"ASCII case", "pw TR0UB4DOR&3X tr0ub4dor&3x", "pw [redacted] [redacted]"},
      {"Unicode case", QString::fromUtf8("ÖLMÜHLE-7 ölmühle-7"), "[redacted] [redacted]"},
      {"NFD where NFC was registered", QString::fromUtf8("Cafe\xcc\x81-Geheim"), "[redacted]"},
      {"a control character inside",
       "Tr0ub\x01"
       "4dor&3x",
       "[redacted]"},
      {"a terminal escape inside", "Tr0ub\x1B[31m4dor&3x\x1B[0m", "[redacted]"},
      {"JSON-escaped", R"({"v":"pa\"ss\\w\u00f6rd-9","w":"pa\"ss\\w\u00F6rd-9"})",
       R"({"v":"[redacted]","w":"[redacted]"})"},
      {"JSON-escaped, UTF-8 kept", QString::fromUtf8("{\"v\":\"pa\\\"ss\\\\w\xc3\xb6rd-9\"}"),
       R"({"v":"[redacted]"})"},
      {"percent-encoded", "?q=p%40ss%20w%23rd%21&r=p%40ss+w%23rd!&s=p%40ss%20w%23rd!",
       "?q=[redacted]&r=[redacted]&s=[redacted]"},
      {"percent-encoded non-ASCII, any case of the digits", "x=%c3%96lm%C3%BChle-7",
       "x=[redacted]"},
      {"a short value keeps its boundaries in every case", "PIN pinned 1pin Pin.",
       "[redacted] pinned 1pin [redacted]."},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;
}

// A registered secret that the input cap would split is cut off whole.
TEST(LogRedactor, TheInputCapNeverSplitsASecret) {
  LogRedactor redactor(kSession);
  redactor.registerSecrets({"Tr0ub4dor&3x"});
  const QString head = repeatTo("x", LogRedactor::kInputCap - 5);
  const QString cleaned = redactor.clean(head + "Tr0ub4dor&3x tail", 70000);
  EXPECT_EQ(cleaned, head);
}

// The shapes in which this system's own traffic carries credentials: blanks before a header's
// colon (RFC 3261 allows them), folds after a lone CR, SIP messages and SDP serialised into
// JSON strings, and SDP credential lines quoted by engines in the middle of a sentence.
TEST(LogRedactor, HeaderAndMediaStepsSeeTheShapesSipAndEnginesWrite) {
  const Case cases[] = {
      {"blank before the colon",
       "Proxy-Authorization \t: Digest response=\"6629fae4\"\r\nMax-Forwards: 70",
       "[authentication header redacted]\r\nMax-Forwards: 70"},
      {"fold after a lone CR and after LF", "Authorization: Digest a=1,\r r=\"x\"\n\tn=2\rX: y",
       "[authentication header redacted]\rX: y"},
      {"a SIP message in a JSON string",
       R"({"msg":"REGISTER sip:x SIP/2.0\r\nAuthorization: Digest r=\"6629fae4\",\r\n  n=\"1\"\r\n)"
       R"(CSeq: 1 REGISTER\r\nFrom: <sip:a@b>;tag=1\r\n\r\nv=0"})",
       R"({"msg":"REGISTER [sip address] SIP/2.0\r\n[authentication header redacted]\r\n)"
       R"(CSeq: 1 REGISTER\r\n[SIP identity redacted])"
       "\n[body omitted]"},
      {"an escaped backslash is no line end", R"("Authorization: Basic a\\nb c")",
       R"("[authentication header redacted])"},
      {"SDP in a JSON string",
       R"({"sdp":"v=0\r\no=- 1 2 IN IP4 x\r\nc=IN IP4 x\r\nm=audio 9 RTP 0\r\n)"
       R"(a=ice-ufrag:uf\r\na=ice-pwd:pw12"})",
       R"({"sdp":"v=0\r\n[media detail redacted]\r\n[media detail redacted]\r\n)"
       R"(m=audio 9 RTP 0\r\n[media detail redacted]\r\n[media detail redacted]"})"},
      {"indented credential lines",
       "  a=ice-pwd:pw12\n\ta=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20\n  a=rtcp-mux",
       "  [media detail redacted]\n\t[media detail redacted]\n  a=rtcp-mux"},
      {"in an engine's sentence, to the line end",
       "Failed to set remote answer: bad a=ice-ufrag:ab12 (line 7)\nnext",
       "Failed to set remote answer: bad [media detail redacted]\nnext"},
      {"quoted, to the closing quote", R"(rejected "a=crypto:1 X inline:KEY", "a=ice-pwd:pw12")",
       R"(rejected "[media detail redacted]", "[media detail redacted]")"},
      {"other attributes only at a line start", "see a=rtpmap:0 PCMU/8000 and a=candidate:1",
       "see a=rtpmap:0 PCMU/8000 and a=candidate:1"},
  };
  const LogRedactor redactor(kSession);
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;
}

TEST(LogRedactor, KeepsTheNewest256SecretsInInsertionOrder) {
  LogRedactor redactor(kSession);
  QStringList values;
  for (int i = 0; i < 300; ++i) values << QStringLiteral("secret-%1").arg(i);
  redactor.registerSecrets(values);
  EXPECT_EQ(redactor.secretCount(), 256u);
  EXPECT_FALSE(redactor.hasSecret("secret-43"));
  EXPECT_TRUE(redactor.hasSecret("secret-44"));
  EXPECT_EQ(redactor.clean("secret-43 secret-299"), "secret-43 [redacted]");

  // Registering a known value again does not make it younger.
  redactor.registerSecrets({"secret-44", "fresh-value"});
  EXPECT_FALSE(redactor.hasSecret("secret-44"));
  EXPECT_TRUE(redactor.hasSecret("fresh-value"));
}

TEST(LogRedactor, BoundsTheLength) {
  const LogRedactor redactor(kSession);
  const QString plain = repeatTo(QStringLiteral("x"), 70000);
  EXPECT_EQ(redactor.clean(plain), repeatTo("x", 4096) + QChar(0x2026));
  EXPECT_EQ(redactor.clean(plain, 120), repeatTo("x", 120) + QChar(0x2026));
  EXPECT_EQ(redactor.clean(repeatTo("x", 120), 120), repeatTo("x", 120));
  // Text past the first 65,536 characters is never looked at, so it cannot matter.
  EXPECT_EQ(redactor.clean(plain + "password=x", 70000), repeatTo("x", 65536));
}

// The correlation ids' hash keeps its state open; it must give the standard digest at every
// length around the block and padding edges, however the input is split, and an HMAC built from
// a copied state after the key's pads must be the standard one.
TEST(Sha256State, MatchesTheStandardDigestAtEveryEdge) {
  for (const int length : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 300}) {
    QByteArray data(length, '\0');
    for (int i = 0; i < length; ++i) data[i] = char((i * 37 + 11) & 0xff);
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    for (const int split : {0, 1, 63, 64, 65}) {
      const int first = std::min(split, length);
      Sha256State state;
      state.add(data.constData(), std::size_t(first));
      state.add(data.constData() + first, std::size_t(length - first));
      const auto digest = state.digest();
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(digest.data()), 32), expected)
          << "length " << length << " split " << split;
      EXPECT_EQ(state.digest(), digest) << "the digest leaves the state as it was";
    }
  }
  QByteArray key(64, '\0');
  for (int i = 0; i < 32; ++i) key[i] = char(0xa0 + i);
  const QByteArray message = "0123456789abcdef:kazoo-42";
  Sha256State inner;
  Sha256State outer;
  for (int i = 0; i < 64; ++i) {
    const char in = char(key[i] ^ 0x36);
    const char out = char(key[i] ^ 0x5c);
    inner.add(&in, 1);
    outer.add(&out, 1);
  }
  Sha256State innerCopy = inner;
  innerCopy.add(message.constData(), std::size_t(message.size()));
  const auto innerDigest = innerCopy.digest();
  Sha256State outerCopy = outer;
  outerCopy.add(innerDigest.data(), innerDigest.size());
  const auto mac = outerCopy.digest();
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mac.data()), 32),
            QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256));
}

// A registered secret inside base64 text goes at every place it can take inside the encoded
// groups, in both alphabets, padded or not; a run that decodes to nothing of it stays.
TEST(LogRedactor, RegisteredSecretsGoInsideBase64AtEveryAlignment) {
  LogRedactor redactor("0123456789abcdef");
  redactor.registerSecrets({"Tr0ub4dor&3x"});
  for (const QByteArray prefix : {"", "a", "ab", "alice:", "user_7:"}) {
    for (const QByteArray suffix : {"", "!", "?>~"}) {
      const QByteArray plain = prefix + "Tr0ub4dor&3x" + suffix;
      for (const QByteArray::Base64Options options :
           {QByteArray::Base64Options(QByteArray::Base64Encoding),
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals,
            QByteArray::Base64Options(QByteArray::Base64UrlEncoding)}) {
        const QString encoded = QString::fromLatin1(plain.toBase64(options));
        const QString cleaned = redactor.clean("cache entry " + encoded + " sent");
        EXPECT_FALSE(cleaned.contains(encoded)) << plain.constData() << " as " << encoded.toStdString();
        EXPECT_TRUE(cleaned.endsWith("[redacted] sent")) << cleaned.toStdString();
      }
    }
  }
  const QString other = QString::fromLatin1(QByteArray("alice:Tr0ub4dor&3y").toBase64());
  EXPECT_TRUE(redactor.clean("cache entry " + other).endsWith(other));
}

QString base64Url(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A JSON Web Token goes whole, all three parts: with or without a scheme word before it, with a
// header that does not begin with "eyJ" (blanks in its JSON), glued to a word or a dotted name,
// and when its payload holds a registered account id (which alone would be masked inside the
// base64, leaving the header and signature). Dotted names around it stay.
TEST(LogRedactor, WebTokensGoWholeWhateverSurroundsThem) {
  LogRedactor redactor(kSession);
  redactor.registerSecrets({"acc-7f3e9c21", "owner-5d1b"});
  const QString signedHeader = base64Url(R"({"alg":"HS256","typ":"JWT"})");
  const QString blankHeader = base64Url("{ \"alg\": \"RS256\" }");
  const QString payload = base64Url(R"({"account_id":"acc-7f3e9c21","owner_id":"owner-5d1b"})");
  const QString plainPayload = base64Url(R"({"exp":1767225600})");
  const QString signature = "c2lnbmF0dXJlLWJ5dGVzLTAx_-x";
  ASSERT_FALSE(blankHeader.startsWith("eyJ"));
  const QString secretToken = signedHeader + "." + payload + "." + signature;
  const QString blankToken = blankHeader + "." + plainPayload + "." + signature;
  const QString blankSecretToken = blankHeader + "." + payload + "." + signature;
  const Case cases[] = {
      {"alone", secretToken, "[token]"},
      {"after a scheme word", "Authorization token " + secretToken + " sent",
       "Authorization token [token] sent"},
      {"quoted", "{\"jwt\":\"" + secretToken + "\"}", "{\"jwt\":\"[token]\"}"},
      {"in a query", "/ws?jwt=" + secretToken + "&v=2", "/ws?jwt=[token]&v=2"},
      {"a header without eyJ", "refresh " + blankToken + ".", "refresh [token]."},
      {"a header without eyJ, a secret inside", "refresh " + blankSecretToken, "refresh [token]"},
      {"after a dotted name", "v1." + blankToken + " ok", "v1.[token] ok"},
      {"glued to a word", "session" + signedHeader + "." + plainPayload + "." + signature,
       "session[token]"},
      {"an empty signature", signedHeader + "." + payload + ". end", "[token] end"},
      {"two in a row", secretToken + " " + blankToken, "[token] [token]"},
      {"dotted names stay", "app.log.write at www.example.org, v1.2.3",
       "app.log.write at www.example.org, v1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.clean(c.input), c.expected) << c.name;
}

TEST(LogRedactor, CorrelationIdsAreStablePerRunAndSaltedBySession) {
  const LogRedactor run(kSession);
  const LogRedactor next("fedcba9876543210");
  const QRegularExpression form(QStringLiteral("^ref_[a-p]{12}$"));
  const QString id = run.correlation("kazoo-10");
  EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
  EXPECT_EQ(run.correlation("kazoo-10"), id);
  EXPECT_EQ(run.correlation(10), run.correlation("10"));
  EXPECT_NE(run.correlation("kazoo-11"), id);
  EXPECT_NE(next.correlation("kazoo-10"), id);
  // Not the first six bytes of SHA-256("0123456789abcdef:kazoo-10"): the session id is in every
  // report, so an unkeyed digest would give a short value back to a brute force. The digest is
  // keyed with a secret of the run, and two redactors of one session differ.
  EXPECT_NE(id, "ref_olilohfnllgd");
  EXPECT_NE(LogRedactor(kSession).correlation("kazoo-10"), id);
}

// A long run of folded lines is one header: the repeated group must not run out of JIT stack,
// which PCRE2 reports as no match at all.
TEST(LogRedactor, AVeryLongFoldedHeaderIsRemovedWhole) {
  const LogRedactor redactor(kSession);
  const QString header = "Authorization: Digest a=1" + repeatTo("\r\n b=2", 60000);
  EXPECT_EQ(redactor.clean(header, 70000), "[authentication header redacted]");
}

// Hostile text: each input is 65,536 characters built to make a backtracking pattern explode,
// with sensitive values at its very end. Every pattern must still reach them (PCRE2 gives up
// silently when it hits its limits); the time these take is measured in bench/.
TEST(LogRedactor, PathologicalInputsAreCleanedToTheirEnd) {
  LogRedactor redactor(kSession);
  redactor.registerSecrets({"Tr0ub4dor&3"});
  const QString canary =
      " \n password=hunter2 10.1.2.3 fe80::99 Tr0ub4dor&3 bob@example.com 5551234567";
  const char* units[] = {
      "a",
      "1:",
      "::",
      "1:1g",
      "ffff:",
      "1.",
      "1.1.1.",
      "eyJ-",
      "eyJa.",
      "A ",
      "1 (",
      "a.",
      "a@",
      "@a",
      "\n ",
      "\r\n ",
      "Authorization: x\n ",
      "password=\"",
      "token:'",
      "\nc=",
      "\nfrom:",
      "%",
      "::%a",
      "12:34:56 ",
      "SIP/2.0 ",
      "A SIP/2.0",
      "/home/",
      "ABCDEFGHIJKLMNOP ",
      "2026-01-01T00:00:00Z",
      "bearer ",
      "0123456789abcdef",
      "\x1B[1",
      "+1-",
      "sip:",
      "x@y.",
      "Authorization \t",
      "Authorization :",
      "Authorization: x\r ",
      "Authorization: x\\r\\n ",
      "\\r\\n ",
      "\\n",
      "\\",
      "\\\\n",
      "a=ice-pwd",
      "a=ice-pwd:\"",
      "\\na=",
      " a=c",
  };
  for (const char* unit : units) {
    const QString input =
        repeatTo(QString::fromUtf8(unit), LogRedactor::kInputCap - canary.size()) + canary;
    const QString cleaned = redactor.clean(input, 70000);
    for (const char* leaked :
         {"hunter2", "10.1.2.3", "fe80::99", "Tr0ub4dor", "bob@example", "5551234567"}) {
      EXPECT_THAT(cleaned.toStdString(), Not(HasSubstr(leaked))) << "unit " << unit;
    }
  }
}

}  // namespace
}  // namespace quillmarsh
