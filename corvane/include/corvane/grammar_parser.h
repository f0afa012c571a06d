#pragma once
// The packrat (PEG) parser of the SIP grammar: one class, one member function per grammar rule,
// and the small engine they share.
//
// How rules are written. Every rule is written by hand from its rule table, as one private
// member `parse_<rule>()` (the rule's name as in RFC 3261 with "_" for "-"), in the source file
// of its family: grammar_lexical.cpp (characters, white space, tokens, quoted strings, URI
// character classes), grammar_host.cpp, grammar_uri.cpp (SIP URIs, parameters, headers, generic
// URIs and the method, ttl and auth-param-name rules they call), and the start-line and header
// files that follow the same pattern. (By hand rather than generated: each rule table carries the
// rule's dispatch, expected items, memo and token ids and action, which a generator would need as
// input anyway; a body reads like its row.) A rule body looks like this:
//
//   GrammarValue GrammarParser::parse_abs_path() {
//     return rule<kMemoAbsPath, kNoToken>(kExpAbsPath, [&] {
//       if (!eat('/')) return GrammarValue();          // first byte: fail at once
//       return seq("/", parse_path_segments());        // the sequence's value
//     });
//   }
//
// `rule` does the memo check and store, the token bookkeeping and the failure record of the
// rule's own expected items; the body tests the current byte first (the byte classes of
// grammar_classes.h) and fails at once when no alternative can start there, matches in order,
// restores the cursor through `fail(start)` when it does not match, and returns the rule's value.
// Options and repetitions go through `opt`, `star` and `plus`, which keep the `testing_` rule
// (a failure at the very position an optional or repeated element was tried is not recorded).
// Memo ids and token ids are the constants below; the expected lists sit beside the rule. A
// sequence's value is built with `seq`, which builds nothing while `values_` is off (see there);
// where a rule's action replaces the value of its sequence, the body need not build the list at
// all. Primitives (`eat`, `eatString`) record no failure of their own: a rule records its
// expected items at its start, and a choice inside a rule records only where its rule table
// says so (the second byte of quoted_pair, the value of transport=). A body calls the rules its
// production names, so that their memo, token alias and failure records take part; only a
// single-byte class (alphanum, unreserved, a mark) may be tested in place. Start rules are bound
// by name in the table in grammar_parser.cpp.
#include <corvane/data.h>
#include <corvane/grammar_value.h>
#include <corvane/parser_error.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

class GrammarEngineProbe;

class GrammarParser {
 public:
  // An expected item; nullptr stands for unexpected input (the absent item).
  using Expected = std::span<const char* const>;
  using RuleFn = GrammarValue (GrammarParser::*)();

  static constexpr int kRuleCount = 252;
  static constexpr int kNoMemo = -1;
  static constexpr int kNoToken = -1;
  // Nested comments deeper than this fail, so that hostile input cannot exhaust the stack.
  static constexpr int kMaxCommentDepth = 100;

  GrammarParser();

  // Runs the named start rule over the input from position 0 and returns its value; sets
  // `success`. Does not require the whole input to be consumed. Throws ArgumentError
  // "Invalid rule name: X." for a name that is no start rule.
  GrammarValue parse(std::string_view input, std::string_view startRule);
  void reset();
  // Prepares a parser kept between parses for the next one: the record released (the values
  // handed out may hold it; the next parse makes a fresh one, or empties this one again when
  // nothing else holds it), no memo entries, and the buffers of a large input given back.
  void recycle();

  // Whether failures record their expected items (the default). A run without them gives the
  // same value, record, success and end; only errors() is empty after a failure, so a caller
  // that wants the error parses the text again with recording on.
  void setRecording(bool on) { recording_ = on; }

  // Whether the Contact and Record-Route rules leave their entries in the record only (their
  // value is then absent), for a caller that takes them from `data()->multi_header` rather than
  // from the list of maps. Off by default and after a recycle.
  void setEntriesInRecord(bool on) { entriesInRecord_ = on; }

  bool success() const { return success_; }
  // Where the last run's start rule stopped: the length of the text it matched.
  int end() const { return cursor_; }
  void setSuccess(bool value) {
    success_ = value;
    pristine_ = false;
  }

  // The errors of the last run: empty after a success, else the one furthest failure.
  std::vector<GrammarParserError> errors() const;

  // The record the rule actions fill, kept until the next parse (none after a recycle).
  const std::shared_ptr<ParsedData>& data() const { return data_; }

  // The 225 start rule names, in the grammar's order.
  static std::span<const std::string_view> startRuleNames();
  // Whether the start rule's method is part of this build (the header rules come in later).
  static bool startRuleBuilt(std::string_view name);

  // The decimal value of the text; 0 when it is no number or does not fit 64 bits.
  static std::int64_t parseInt(std::string_view text);

  // Rules that no other rule calls.
  GrammarValue parse_separators();
  GrammarValue parse_LHEX();
  GrammarValue parse_comment();

 private:
  friend class GrammarEngineProbe;

  struct MemoEntry {
    GrammarValue value;
    int end;
    bool success;
  };
  // One open-addressing table for the memo entries of all rules, keyed by (rule id, position).
  // A slot is in use only when it carries the run's generation, so that a reset empties the
  // table by counting one on.
  struct MemoSlot {
    int id = -1;
    int pos = 0;
    int entry = 0;
    std::uint32_t generation = 0;
  };
  MemoSlot* memoSlot(int id, int p);
  // The largest memo table a reset keeps (enough for a long header value).
  static constexpr std::size_t kKeptMemoSlots = 512;

  // Memo ids: the rule's place in the grammar's list of 252 rules.
  enum Memo : int {
    kMemoDIGIT = 1, kMemoALPHA = 2, kMemoWSP = 4, kMemoDQUOTE = 6, kMemoSP = 7, kMemoHTAB = 8,
    kMemoAlphanum = 9, kMemoReserved = 10, kMemoUnreserved = 11, kMemoEscaped = 13, kMemoLWS = 14,
    kMemoTEXT_UTF8char = 18, kMemoUTF8_NONASCII = 19, kMemoUTF8_CONT = 20, kMemoToken = 22,
    kMemoTokenNodot = 23, kMemoWord = 25, kMemoSLASH = 27, kMemoEQUAL = 28, kMemoRAQUOT = 31,
    kMemoLAQUOT = 32, kMemoCOMMA = 33, kMemoSEMI = 34, kMemoLDQUOT = 36, kMemoRDQUOT = 37,
    kMemoQuotedString = 40, kMemoQuotedStringClean = 41, kMemoQdtext = 42, kMemoQuotedPair = 43,
    kMemoSIP_URI = 45, kMemoUriScheme = 46, kMemoUserinfo = 49, kMemoHostport = 53,
    kMemoHost = 54, kMemoHostname = 55, kMemoIPv6reference = 59, kMemoIPv6address = 60,
    kMemoH16 = 61, kMemoLs32 = 62, kMemoIPv4address = 63, kMemoDecOctet = 64,
    kMemoOtherTransport = 69, kMemoParamchar = 79, kMemoHeader = 82, kMemoHnvUnreserved = 85,
    kMemoAbsoluteURI = 89, kMemoAbsPath = 92, kMemoUric = 94, kMemoPchar = 99,
    kMemoSIP_Version = 105, kMemoMethod = 115, kMemoContactParam = 124, kMemoNameAddr = 125,
    kMemoAddrSpec = 126, kMemoDisplayName = 127, kMemoDeltaSeconds = 132,
    kMemoGenericParam = 134, kMemoContentCoding = 143, kMemoExtensionToken = 150,
    kMemoEventType = 163, kMemoTagParam = 169, kMemoChallenge = 174, kMemoAuthParam = 177,
    kMemoDigestCln = 179, kMemoURI = 183, kMemoQopValue = 190, kMemoOptionTag = 192,
    kMemoRecRoute = 194, kMemoRrParam = 195, kMemoRouteParam = 201, kMemoViaParam = 213,
    kMemoTtl = 228,
  };

  // Token ids: a failure inside a token records the token's alias only.
  enum Token : int {
    kTokCRLF = 0, kTokDIGIT = 1, kTokALPHA = 2, kTokOCTET = 3, kTokDQUOTE = 4, kTokSP = 5,
    kTokHTAB = 6, kTokAlphanum = 7, kTokReserved = 8, kTokMark = 9, kTokEscaped = 10,
    kTokUTF8_CONT = 11, kTokQuotedPair = 12, kTokUriScheme = 13, kTokUserUnreserved = 14,
    kTokH16 = 15, kTokParamUnreserved = 16, kTokHnvUnreserved = 17, kTokINVITEm = 18,
    kTokACKm = 19, kTokOPTIONSm = 20, kTokBYEm = 21, kTokCANCELm = 22, kTokREGISTERm = 23,
    kTokSUBSCRIBEm = 24, kTokNOTIFYm = 25, kTokREFERm = 26, kTokUuid = 27, kTokEarlyFlag = 28,
  };

  // ---- engine -------------------------------------------------------------------------------

  struct StartRule {
    std::string_view name;
    RuleFn fn;
  };
  static const std::array<StartRule, 225>& startRules();
  // A start rule found by name, with whether its value is what its actions build (see
  // `values_`); a null rule for a name that is no start rule.
  struct FoundStartRule {
    const StartRule* rule = nullptr;
    bool builtByAction = false;
  };
  static FoundStartRule lookUpStartRule(std::string_view name);
  static const StartRule* findStartRule(std::string_view name) {
    return lookUpStartRule(name).rule;
  }

  void load(std::string_view input);
  GrammarValue runStartRule(std::string_view name);
  static bool valueBuiltByAction(const StartRule* rule);

  int byteAt(int pos) const {
    return pos < len_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pos)]) : -1;
  }
  int peek(int offset) const { return byteAt(cursor_ + offset); }
  void seek(int pos) {
    cursor_ = pos;
    ch_ = byteAt(pos);
  }
  void advance(int n) { seek(cursor_ + n); }

  // Rule shape: memo check, token start, body, failure record, memo store, token end.
  template <int MemoId, int TokenId, class Body>
  GrammarValue rule(Expected expected, Body&& body) {
    if constexpr (MemoId >= 0) {
      const int p = cursor_;
      // The first visit at a position further than any before cannot hit (checked in line).
      if (cachePos_[MemoId] <= stamp(p)) {
        cachePos_[MemoId] = stamp(p) + 1;
      } else if (const MemoEntry* entry = memoEnter(MemoId, p)) {
        seek(entry->end);
        success_ = entry->success;
        return entry->value;
      }
    }
    // A separate function with one return, so that the body's value reaches the caller without
    // a move at every rule it passes through.
    return ruleRun<MemoId, TokenId>(expected, body);
  }
  template <int MemoId, int TokenId, class Body>
  GrammarValue ruleRun(Expected expected, Body& body) {
    const int p = cursor_;
    if constexpr (TokenId >= 0) token_ = TokenId;
    GrammarValue value = body();
    if (!success_) {
      seek(p);
      record(expected);
    }
    if constexpr (MemoId >= 0) {
      if (cacheable_[MemoId] == memoGeneration_) memoStore(MemoId, p, value);
    }
    if constexpr (TokenId >= 0) token_ = -1;
    return value;
  }

  // Fails the running sequence: back to its start, success false, value absent.
  GrammarValue fail(int start) {
    seek(start);
    success_ = false;
    return {};
  }

  // The rule does not match here: success false, value absent, nothing consumed.
  GrammarValue noMatch() {
    success_ = false;
    return {};
  }
  // Takes the current byte as the rule's one-byte value.
  GrammarValue takeByte() {
    GrammarValue v = charValue(ch_);
    advance(1);
    success_ = true;
    return v;
  }

  // Records the items at the cursor when it lies beyond `testing_`.
  void record(Expected expected) {
    if (recording_ && testing_ < cursor_) failure(expected);
  }
  void failure(Expected expected);

  const MemoEntry* memoEnter(int id, int p);
  void memoStore(int id, int p, const GrammarValue& value);

  // A sequence's value: the list of its elements' values, or absent while values are not built.
  template <class... Ts>
  GrammarValue seq(Ts&&... items) {
    if (!values_) return {};
    return GrammarValue::list(std::forward<Ts>(items)...);
  }

  // `e?`: failures at the option's own start are not recorded; always succeeds.
  template <class F>
  GrammarValue opt(F&& f) {
    const int saved = testing_;
    testing_ = cursor_;
    GrammarValue v = f();
    success_ = true;
    testing_ = saved;
    return v;
  }
  // `e*`, collecting the iterations' values. An iteration that matches nothing ends the loop.
  template <class F>
  GrammarValue star(F&& f) {
    if (!values_) {
      starEach(f, [](GrammarValue&&) {});
      return {};
    }
    auto items = std::make_shared<GrammarList>();
    starEach(f, [&](GrammarValue&& v) { items->push_back(std::move(v)); });
    return GrammarValue(std::move(items));
  }
  // `e*` whose values nobody reads.
  template <class F>
  void skipStar(F&& f) {
    starEach(f, [](GrammarValue&&) {});
  }
  template <class F, class Sink>
  void starEach(F& f, Sink&& sink) {
    const int saved = testing_;
    for (;;) {
      testing_ = cursor_;
      const int before = cursor_;
      GrammarValue v = f();
      if (!success_) break;
      sink(std::move(v));
      if (cursor_ == before) break;
    }
    success_ = true;
    testing_ = saved;
  }
  // `e+`: the first iteration under the caller's `testing_`, then as `e*`.
  template <class F>
  GrammarValue plus(F&& f) {
    GrammarValue first = f();
    if (!success_) return {};
    if (!values_) {
      starEach(f, [](GrammarValue&&) {});
      return {};
    }
    auto items = std::make_shared<GrammarList>();
    items->push_back(std::move(first));
    starEach(f, [&](GrammarValue&& v) { items->push_back(std::move(v)); });
    return GrammarValue(std::move(items));
  }

  // Match primitives: on success they advance and set `success` true; on failure they consume
  // nothing and set it false.
  bool eat(int byte) {
    if (ch_ != byte) return success_ = false;
    advance(1);
    return success_ = true;
  }
  bool eatRange(int lo, int hi) {
    if (ch_ < lo || ch_ > hi) return success_ = false;
    advance(1);
    return success_ = true;
  }
  // A rule of one byte of a class: the byte's one-character text when `matches` holds.
  template <int MemoId, int TokenId>
  GrammarValue oneByte(Expected expected, bool matches) {
    return rule<MemoId, TokenId>(expected, [&] { return matches ? takeByte() : noMatch(); });
  }
  // One or more bytes of a class; the matched text.
  template <int MemoId>
  GrammarValue charRun(Expected expected, std::uint32_t classes);
  // The literal at the cursor, exactly or ignoring ASCII case.
  // (The literal as written, the usual case, is one compare in line.)
  bool eatString(std::string_view literal, bool ignoreCase) {
    const auto n = literal.size();
    if (static_cast<std::size_t>(len_ - cursor_) >= n &&
        std::string_view(input_.data() + cursor_, n) == literal) {
      advance(static_cast<int>(n));
      return success_ = true;
    }
    return ignoreCase ? eatFolded(literal) : (success_ = false);
  }
  bool eatFolded(std::string_view literal);
  // The one-character text of a byte: the character whose code is the byte value.
  static GrammarValue byteText(int byte);
  // A rule's one-byte value: byteText, or absent while values are not built.
  GrammarValue charValue(int byte) const { return values_ ? byteText(byte) : GrammarValue(); }
  // The matched input from `start` to the cursor, checked as strict UTF-8 (FormatException).
  std::string text(int start) const;
  // The same bytes unchecked and uncopied, for a match of ASCII digits read as a number.
  std::string_view matched(int start) const {
    return std::string_view(input_).substr(static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(cursor_ - start));
  }
  // The host value map {"host_type", "host"} of what the host rules just recorded.
  GrammarValue hostValue() const;

  // ---- rules: characters, white space, separators -------------------------------------------
  GrammarValue parse_CRLF();
  GrammarValue parse_DIGIT();
  GrammarValue parse_ALPHA();
  GrammarValue parse_HEXDIG();
  GrammarValue parse_WSP();
  GrammarValue parse_OCTET();
  GrammarValue parse_DQUOTE();
  GrammarValue parse_SP();
  GrammarValue parse_HTAB();
  GrammarValue parse_alphanum();
  GrammarValue parse_LWS();
  GrammarValue lwsWithLineBreak();
  GrammarValue parse_SWS();
  GrammarValue parse_HCOLON();
  GrammarValue parse_STAR();
  GrammarValue parse_SLASH();
  GrammarValue parse_EQUAL();
  GrammarValue parse_LPAREN();
  GrammarValue parse_RPAREN();
  GrammarValue parse_RAQUOT();
  GrammarValue parse_LAQUOT();
  GrammarValue parse_COMMA();
  GrammarValue parse_SEMI();
  GrammarValue parse_COLON();
  GrammarValue parse_LDQUOT();
  GrammarValue parse_RDQUOT();
  // A one-byte rule of a class (see oneByte), a match taken without entering the rule.
  template <int MemoId, int TokenId>
  GrammarValue classByte(Expected expected, bool matches);
  template <int MemoId>
  GrammarValue mark(char c, Expected expected);
  template <int MemoId>
  GrammarValue markAmidBlanks(char c, Expected expected);
  // Whether white space (LWS) can begin at a byte: SP, HTAB or CR.
  static bool isBlankStart(int byte) { return byte == 0x20 || byte == 0x09 || byte == 0x0D; }
  // The first position from `from` on that is no SP or HTAB.
  int blanksEnd(int from) const {
    while (byteAt(from) == 0x20 || byteAt(from) == 0x09) ++from;
    return from;
  }
  bool lineBreakAt(int pos) const { return byteAt(pos) == 0x0D && byteAt(pos + 1) == 0x0A; }
  // LWS over blanks that no line break follows, ending at `end`: the cursor moved there, success,
  // and the line break that the rule's optional group expected recorded at `end`.
  void blanksWithoutLineBreak(int end);

  // ---- rules: tokens, words, quoted strings, comments, UTF-8 text ---------------------------
  GrammarValue parse_token();
  GrammarValue parse_token_nodot();
  GrammarValue parse_word();
  GrammarValue parse_quoted_string();
  GrammarValue parse_quoted_string_clean();
  GrammarValue quotedStringBody(bool clean);
  GrammarValue parse_qdtext();
  GrammarValue parse_quoted_pair();
  GrammarValue parse_ctext();
  GrammarValue parse_UTF8_CONT();
  GrammarValue parse_UTF8_NONASCII();
  GrammarValue parse_TEXT_UTF8char();
  GrammarValue parse_TEXT_UTF8_TRIM();

  // ---- rules: URI character classes ---------------------------------------------------------
  GrammarValue parse_reserved();
  GrammarValue parse_unreserved();
  GrammarValue parse_mark();
  GrammarValue parse_escaped();

  // ---- rules: hosts -------------------------------------------------------------------------
  GrammarValue parse_hostport();
  GrammarValue parse_host();
  GrammarValue parse_hostname();
  GrammarValue parse_domainlabel();
  GrammarValue parse_toplabel();
  GrammarValue label(int first);
  GrammarValue parse_hosttoken();
  GrammarValue parse_IPv6reference();
  GrammarValue parse_IPv6address();
  bool ipv6Alternative(int alternative);
  bool ipv6ExtraColonForm();
  GrammarValue parse_h16();
  GrammarValue parse_ls32();
  GrammarValue parse_IPv4address();
  GrammarValue parse_dec_octet();
  GrammarValue octetDigit();
  GrammarValue parse_port();

  // ---- rules: SIP URIs ----------------------------------------------------------------------
  GrammarValue parse_SIP_URI();
  GrammarValue parse_SIP_URI_noparams();
  GrammarValue parse_addr_spec();
  GrammarValue parse_uri_scheme();
  GrammarValue parse_uri_scheme_sips();
  GrammarValue parse_uri_scheme_sip();
  GrammarValue sipScheme(std::string_view scheme, Expected expected);
  GrammarValue parse_userinfo();
  GrammarValue parse_user();
  GrammarValue parse_user_unreserved();
  GrammarValue parse_password();
  // The URI of the scheme, user, host and port slots (with `withParamsAndHeaders`, also the
  // parameter and header slots), which it empties; null, the slots untouched, without a host.
  std::shared_ptr<URI> takeUri(bool withParamsAndHeaders);

  // ---- rules: URI parameters and headers ----------------------------------------------------
  GrammarValue parse_uri_parameters();
  GrammarValue parse_uri_parameter();
  GrammarValue parse_transport_param();
  GrammarValue keywordParam(std::string_view prefix, std::string_view param,
                            std::initializer_list<std::string_view> keywords, RuleFn fallback,
                            Expected valueExpected);
  GrammarValue parse_other_transport();
  GrammarValue parse_user_param();
  GrammarValue parse_method_param();
  GrammarValue parse_ttl_param();
  GrammarValue parse_maddr_param();
  GrammarValue parse_lr_param();
  GrammarValue parse_other_param();
  GrammarValue parse_pname();
  GrammarValue parse_pvalue();
  // paramchar+ stepped over (the match of pname and pvalue); false when no piece matches.
  bool paramcharRun();
  GrammarValue parse_paramchar();
  GrammarValue parse_param_unreserved();
  GrammarValue parse_headers();
  GrammarValue parse_header();
  GrammarValue parse_hname();
  GrammarValue parse_hvalue();
  GrammarValue parse_hnv_unreserved();
  UriParamValues& uriParams();
  // The run of token bytes at the cursor, stepped over (empty when there is none): the match
  // of the token rule, for a run that records no failures.
  std::string_view tokenRun();
  // The input's bytes, ended by the NUL its string keeps after them: a scan for bytes of a
  // class (no class holds NUL) needs no bounds test.
  const unsigned char* terminatedInput() const {
    // A std::string holds a NUL after its last byte; the parser's copy is exactly the input.
    static_assert(std::is_same_v<decltype(input_), std::string>);
    return reinterpret_cast<const unsigned char*>(input_.c_str());
  }
  // (class byte / escaped)*, raising `testing_` before each piece; the number of pieces, whose
  // values go to `out` when given. Always succeeds.
  int pieces(std::uint32_t classes, GrammarList* out);
  GrammarValue piecesRule(std::uint32_t classes, bool atLeastOne);
  // One piece: an escape, or one byte of the classes.
  GrammarValue piece(std::uint32_t classes);

  // ---- rules: generic URIs and Request-URI --------------------------------------------------
  GrammarValue parse_Request_URI();
  GrammarValue parse_absoluteURI();
  // A URI of another scheme than sip and sips where an address stands (RFC 3261 addr-spec =
  // SIP-URI / SIPS-URI / absoluteURI), kept opaque in the record's `uri`: absoluteURI inside
  // angle brackets, or, `bare`, a run that ends before the first ";", "?" or ",". Tried only
  // where the SIP forms failed, and silent (see grammar_uri.cpp).
  GrammarValue otherSchemeAddress(bool bare);
  GrammarValue parse_hier_part();
  GrammarValue parse_net_path();
  GrammarValue parse_abs_path();
  GrammarValue parse_opaque_part();
  GrammarValue parse_uric();
  GrammarValue parse_uric_no_slash();
  GrammarValue parse_path_segments();
  GrammarValue parse_segment();
  GrammarValue parse_param();
  GrammarValue parse_pchar();
  GrammarValue parse_scheme();
  GrammarValue parse_authority();
  GrammarValue parse_srvr();
  GrammarValue parse_reg_name();
  GrammarValue parse_query();

  // ---- rules: methods, ttl, auth-param name (used by the URI parameters) --------------------
  GrammarValue parse_Method();
  GrammarValue parse_ttl();
  GrammarValue parse_auth_param_name();
  template <int TokenId>
  GrammarValue methodToken(std::string_view literal, Expected expected);
  GrammarValue parse_INVITEm();
  GrammarValue parse_ACKm();
  GrammarValue parse_OPTIONSm();
  GrammarValue parse_BYEm();
  GrammarValue parse_CANCELm();
  GrammarValue parse_REGISTERm();
  GrammarValue parse_SUBSCRIBEm();
  GrammarValue parse_NOTIFYm();
  GrammarValue parse_REFERm();

  // ---- rules: name-addr values and generic parameters (grammar_name_addr.cpp) ---------------
  GrammarValue parse_generic_param();
  GrammarValue parse_gen_value();
  GrammarValue parse_contact_extension();
  GrammarValue parse_name_addr();
  GrammarValue parse_display_name();
  // Whether the byte at the cursor can begin a display name: white space, a token byte, a quote.
  bool displayNameCanStart() const;
  GrammarValue parse_Name_Addr_Header();
  // Stores one header parameter in `params` under its lower-cased name (and a branch in
  // `branch`), creating the map when a rule has cleared it.
  void recordParam(std::string&& name, GrammarValue&& value);
  // The `params` slot, created when a rule has cleared it.
  GrammarMap& headerParams();
  // The name-addr of the `uri`, `display_name` and `params` slots; null without a URI. With
  // `take`, a built name-addr takes them and leaves them empty.
  std::shared_ptr<NameAddrHeader> buildNameAddr(bool take);
  // The single-value build: the name-addr with the tag (when given) as its "tag" parameter, or
  // -1 when there is no URI to build it from. The slots stay.
  GrammarValue nameAddrValue(const std::optional<std::string>& tag);
  // The entry build: appends the value matched from `start` to `multi_header`; a built entry
  // clears the address, display name and parameter slots for the next value.
  void addMultiHeaderEntry(int start);
  // `multi_header` as the rule value: one map {"raw", "parsed"} per entry (absent while
  // `entriesInRecord_`).
  GrammarValue multiHeaderValue() const;
  // ( separator item )*: the list of [separator, item] pairs (`skipPairs`: nobody reads it). A
  // pass whose item does not match is undone, separator included, and ends the repetition.
  // (In line, so that the rules given are called directly where the call names them.)
  GrammarValue pairs(RuleFn separator, RuleFn item) {
    return star([&] { return pair(separator, item, true); });
  }
  void skipPairs(RuleFn separator, RuleFn item) {
    skipStar([&] { return pair(separator, item, false); });
  }
  GrammarValue pair(RuleFn separator, RuleFn item, bool keep) {
    return pairWith([&] { return (this->*separator)(); }, [&] { return (this->*item)(); }, keep);
  }
  // The same with the two rules as template arguments, for the long repetitions of the Via and
  // challenge headers, where a call through a member pointer per pass shows.
  template <RuleFn Separator, RuleFn Item>
  GrammarValue pairsOf() {
    return star([&] {
      return pairWith([&] { return (this->*Separator)(); }, [&] { return (this->*Item)(); }, true);
    });
  }
  // One pass: the separator, then the item, undone together when the item does not match.
  template <class Separator, class Item>
  GrammarValue pairWith(Separator&& separator, Item&& item, bool keep) {
    const int group = cursor_;
    GrammarValue sep = separator();
    if (!success_) return GrammarValue();
    GrammarValue value = item();
    if (!success_) return fail(group);
    return keep ? seq(std::move(sep), std::move(value)) : GrammarValue();
  }

  // ---- rules: From, To, Contact, Route, Record-Route (grammar_name_addr.cpp) -----------------
  GrammarValue parse_From();
  GrammarValue parse_from_param();
  GrammarValue parse_To();
  GrammarValue parse_to_param();
  GrammarValue parse_tag_param();
  GrammarValue parse_Contact();
  GrammarValue parse_contact_param();
  GrammarValue parse_contact_params();
  GrammarValue parse_c_p_q();
  GrammarValue parse_qvalue();
  GrammarValue parse_c_p_expires();
  GrammarValue parse_Record_Route();
  GrammarValue parse_rec_route();
  GrammarValue parse_Route();
  GrammarValue parse_route_param();
  GrammarValue parse_rr_param();
  // addr_spec / name_addr, the bare address tried first for an "s" in either case.
  GrammarValue addressOrNameAddr();
  // A bare address of another scheme where neither SIP form matched (otherSchemeAddress).
  [[gnu::noinline]] GrammarValue bareOtherSchemeAddress();
  // The body of From and To: the address, then ( SEMI param )*, then the single-value build.
  GrammarValue fromTo(RuleFn param);
  // tag_param / generic_param, the tag tried first for a "t" in either case.
  GrammarValue tagOrGenericParam();
  // name_addr ( SEMI rr_param )*: the matched sequence.
  GrammarValue routeBody();

  // ---- rules: request and status lines (grammar_start_line.cpp) -----------------------------
  GrammarValue parse_Request_Response();
  GrammarValue parse_Request_Line();
  GrammarValue parse_SIP_Version();
  GrammarValue versionNumber();
  GrammarValue parse_Status_Line();
  GrammarValue parse_Status_Code();
  GrammarValue parse_extension_code();
  GrammarValue parse_Reason_Phrase();

  // ---- rules: single-value headers, Event, Session-Expires, Reason (grammar_headers.cpp) ----
  GrammarValue parse_Call_ID();
  GrammarValue parse_CSeq();
  GrammarValue parse_CSeq_value();
  GrammarValue parse_CSeq_method();
  GrammarValue parse_Max_Forwards();
  GrammarValue parse_Expires();
  GrammarValue parse_Min_Expires();
  GrammarValue parse_Supported();
  GrammarValue parse_option_tag();
  GrammarValue parse_Require();  // also bound as Proxy_Require
  GrammarValue parse_Subject();
  GrammarValue parse_Allow_Events();
  GrammarValue parse_extension_header();
  GrammarValue parse_header_value();
  GrammarValue parse_Event();
  GrammarValue parse_event_type();
  GrammarValue parse_event_package();
  GrammarValue parse_Session_Expires();
  GrammarValue parse_s_e_expires();
  GrammarValue parse_s_e_params();
  GrammarValue parse_s_e_refresher();
  GrammarValue parse_delta_seconds();
  GrammarValue parse_Reason();
  GrammarValue parse_reason_param();
  GrammarValue parse_reason_cause();
  // item ( COMMA item )*: [first, [[",", item]...]]; fails when the first item does not match.
  GrammarValue commaList(RuleFn item);
  // The digits at the cursor as a number, or a failure when there is none.
  GrammarValue digits();

  // ---- rules: authentication challenges (grammar_auth.cpp) ----------------------------------
  GrammarValue parse_WWW_Authenticate();  // also bound as Proxy_Authenticate
  GrammarValue parse_challenge();
  GrammarValue parse_other_challenge();
  GrammarValue parse_digest_cln();
  GrammarValue parse_realm();
  GrammarValue parse_realm_value();
  GrammarValue parse_domain();
  GrammarValue parse_URI();
  GrammarValue parse_nonce();
  GrammarValue parse_nonce_value();
  GrammarValue parse_opaque();
  GrammarValue parse_stale();
  GrammarValue parse_algorithm();
  GrammarValue parse_qop_options();
  GrammarValue parse_qop_value();
  GrammarValue parse_auth_param();
  // A named parameter's i"name" (given in lower case) and EQUAL (also the Via and other
  // parameters'); on failure nothing is consumed.
  bool paramHead(std::string_view name);
  // A digest parameter's or a Via branch's text for its record slot: moved out of the value
  // while values are not built, else copied.
  std::string slotText(GrammarValue& value) const;

  // ---- rules: UUIDs (grammar_uuid.cpp) ------------------------------------------------------
  GrammarValue parse_uuid_URI();
  GrammarValue parse_uuid();
  GrammarValue parse_hex4();
  GrammarValue parse_hex8();
  GrammarValue parse_hex12();
  GrammarValue hexGroups(int count);

  // ---- rules: content headers and the body (grammar_content.cpp) ----------------------------
  GrammarValue parse_Content_Type();
  GrammarValue parse_media_type();
  GrammarValue parse_m_type();
  GrammarValue parse_discrete_type();
  GrammarValue parse_composite_type();
  GrammarValue parse_extension_token();
  GrammarValue parse_x_token();
  GrammarValue parse_m_subtype();
  GrammarValue parse_m_parameter();
  GrammarValue parse_m_value();
  GrammarValue parse_Content_Length();
  GrammarValue parse_Content_Encoding();
  GrammarValue parse_content_coding();
  GrammarValue parse_Content_Disposition();
  GrammarValue parse_disp_type();
  GrammarValue parse_disp_param();
  GrammarValue parse_handling_param();
  GrammarValue parse_message_body();

  // ---- rules: Via (grammar_via.cpp) -----------------------------------------------------------
  GrammarValue parse_Via();
  GrammarValue parse_via_param();
  GrammarValue parse_via_params();
  GrammarValue viaParamList();
  GrammarValue parse_via_ttl();
  GrammarValue parse_via_maddr();
  GrammarValue parse_via_received();
  GrammarValue parse_via_branch();
  GrammarValue parse_response_port();
  GrammarValue parse_sent_protocol();
  GrammarValue parse_protocol_name();
  GrammarValue parse_transport();
  GrammarValue parse_sent_by();
  GrammarValue parse_via_host();
  GrammarValue parse_via_port();

  // ---- rules: Refer-To and Replaces (grammar_transfer.cpp) ----------------------------------
  GrammarValue parse_Refer_To();
  GrammarValue parse_Replaces();
  GrammarValue parse_call_id();
  GrammarValue parse_replaces_param();
  GrammarValue parse_to_tag();
  GrammarValue parse_from_tag();
  GrammarValue parse_early_flag();
  // "to-tag" or "from-tag" (lower case only), EQUAL and a token stored in the slot.
  GrammarValue replacesTag(std::string_view name, std::optional<std::string>& slot);

  // ---- rules: Subscription-State (grammar_subscription.cpp) ---------------------------------
  GrammarValue parse_Subscription_State();
  GrammarValue parse_substate_value();
  GrammarValue parse_subexp_params();
  GrammarValue parse_event_reason_value();

  // ---- state --------------------------------------------------------------------------------
  // The parser's own copy of the input, so that errors() and values never point into the
  // caller's buffer.
  std::string input_;
  int len_ = 0;
  int cursor_ = 0;
  int ch_ = -1;
  int testing_ = -1;
  bool success_ = true;
  int failurePos_ = -1;
  std::vector<const char*> expected_;
  int token_ = -1;
  int commentDepth_ = 0;
  // Whether rules build the values that only a caller could read: sequence lists, host maps and
  // one-byte texts. A start rule whose value is an object its action builds, and below which no
  // action reads such a value, runs without them (nobody could see them). The texts a rule makes
  // from its match (`text`), numbers, and whatever actions build are always made.
  bool values_ = true;
  // True while the state is that of a reset (cheap construction followed by a parse).
  bool pristine_ = false;
  bool recording_ = true;
  bool entriesInRecord_ = false;
  // The running start rule's name, from the static table of start rules.
  std::string_view startRule_;
  std::shared_ptr<ParsedData> data_;
  // A released record that no value held, emptied: the next parse's record.
  std::shared_ptr<ParsedData> spare_;
  // The run's generation: a reset counts it on, which leaves every memo slot and rule stamp
  // of earlier runs stale at once.
  std::uint32_t memoGeneration_ = 1;
  // A position of this run as a stamp: the generation above the position, so that a stamp of
  // an earlier run lies below every stamp of this one.
  std::uint64_t stamp(int p) const {
    return (static_cast<std::uint64_t>(memoGeneration_) << 32) | static_cast<std::uint32_t>(p);
  }
  // Per memo id: one past the stamp of the furthest position the rule has started at in this
  // run, and whether (this run's generation) it has started again at or before that position;
  // only then are its entries kept.
  std::array<std::uint64_t, kRuleCount> cachePos_{};
  std::array<std::uint32_t, kRuleCount> cacheable_{};
  std::vector<MemoSlot> memoSlots_;  // empty, or a power of two in size
  std::vector<MemoEntry> memoEntries_;
};

}  // namespace corvane
