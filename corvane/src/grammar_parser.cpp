/*
 * Runs grammar rules over an input text and reports where and why a match failed. A rule name is
 * looked up in a static table and its method called; that method moves the shared cursor, fills
 * the shared record and leaves its outcome in a success flag. Failures along the way gather at the
 * furthest position reached, and a memo table keeps results of rules that are entered again at a
 * place already tried. The error list is built from the state the last run left, so it has to be
 * read before the next load or recycle.
 */
#include <corvane/errors.h>
#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace corvane {

// The start rules in the grammar's order. A null entry is a rule of the start-line and header
// grammar that is not part of this build yet.
const std::array<GrammarParser::StartRule, 225>& GrammarParser::startRules() {
  // Some names share a method: Proxy_Authenticate runs the WWW_Authenticate rule and Proxy_Require
  // the Require rule. The size is repeated in startRuleNames() and valueBuiltByAction(), so a new
  // entry means changing it there too. Too few initializers would still compile and leave
  // defaulted entries at the end.
  static const std::array<StartRule, 225> rules = {{
    {"CRLF", &GrammarParser::parse_CRLF},
    {"DIGIT", &GrammarParser::parse_DIGIT},
    {"ALPHA", &GrammarParser::parse_ALPHA},
    {"HEXDIG", &GrammarParser::parse_HEXDIG},
    {"WSP", &GrammarParser::parse_WSP},
    {"OCTET", &GrammarParser::parse_OCTET},
    {"DQUOTE", &GrammarParser::parse_DQUOTE},
    {"SP", &GrammarParser::parse_SP},
    {"HTAB", &GrammarParser::parse_HTAB},
    {"alphanum", &GrammarParser::parse_alphanum},
    {"reserved", &GrammarParser::parse_reserved},
    {"unreserved", &GrammarParser::parse_unreserved},
    {"mark", &GrammarParser::parse_mark},
    {"escaped", &GrammarParser::parse_escaped},
    {"LWS", &GrammarParser::parse_LWS},
    {"SWS", &GrammarParser::parse_SWS},
    {"HCOLON", &GrammarParser::parse_HCOLON},
    {"TEXT_UTF8_TRIM", &GrammarParser::parse_TEXT_UTF8_TRIM},
    {"TEXT_UTF8char", &GrammarParser::parse_TEXT_UTF8char},
    {"UTF8_NONASCII", &GrammarParser::parse_UTF8_NONASCII},
    {"UTF8_CONT", &GrammarParser::parse_UTF8_CONT},
    {"LHEX", &GrammarParser::parse_LHEX},
    {"token", &GrammarParser::parse_token},
    {"token_nodot", &GrammarParser::parse_token_nodot},
    {"separators", &GrammarParser::parse_separators},
    {"word", &GrammarParser::parse_word},
    {"STAR", &GrammarParser::parse_STAR},
    {"SLASH", &GrammarParser::parse_SLASH},
    {"EQUAL", &GrammarParser::parse_EQUAL},
    {"LPAREN", &GrammarParser::parse_LPAREN},
    {"RPAREN", &GrammarParser::parse_RPAREN},
    {"RAQUOT", &GrammarParser::parse_RAQUOT},
    {"LAQUOT", &GrammarParser::parse_LAQUOT},
    {"COMMA", &GrammarParser::parse_COMMA},
    {"SEMI", &GrammarParser::parse_SEMI},
    {"COLON", &GrammarParser::parse_COLON},
    {"LDQUOT", &GrammarParser::parse_LDQUOT},
    {"RDQUOT", &GrammarParser::parse_RDQUOT},
    {"comment", &GrammarParser::parse_comment},
    {"ctext", &GrammarParser::parse_ctext},
    {"quoted_string", &GrammarParser::parse_quoted_string},
    {"quoted_string_clean", &GrammarParser::parse_quoted_string_clean},
    {"qdtext", &GrammarParser::parse_qdtext},
    {"quoted_pair", &GrammarParser::parse_quoted_pair},
    {"SIP_URI_noparams", &GrammarParser::parse_SIP_URI_noparams},
    {"SIP_URI", &GrammarParser::parse_SIP_URI},
    {"uri_scheme", &GrammarParser::parse_uri_scheme},
    {"uri_scheme_sips", &GrammarParser::parse_uri_scheme_sips},
    {"uri_scheme_sip", &GrammarParser::parse_uri_scheme_sip},
    {"userinfo", &GrammarParser::parse_userinfo},
    {"user", &GrammarParser::parse_user},
    {"user_unreserved", &GrammarParser::parse_user_unreserved},
    {"password", &GrammarParser::parse_password},
    {"hostport", &GrammarParser::parse_hostport},
    {"host", &GrammarParser::parse_host},
    {"hostname", &GrammarParser::parse_hostname},
    {"domainlabel", &GrammarParser::parse_domainlabel},
    {"toplabel", &GrammarParser::parse_toplabel},
    {"IPv6reference", &GrammarParser::parse_IPv6reference},
    {"IPv6address", &GrammarParser::parse_IPv6address},
    {"h16", &GrammarParser::parse_h16},
    {"ls32", &GrammarParser::parse_ls32},
    {"IPv4address", &GrammarParser::parse_IPv4address},
    {"dec_octet", &GrammarParser::parse_dec_octet},
    {"port", &GrammarParser::parse_port},
    {"uri_parameters", &GrammarParser::parse_uri_parameters},
    {"uri_parameter", &GrammarParser::parse_uri_parameter},
    {"transport_param", &GrammarParser::parse_transport_param},
    {"user_param", &GrammarParser::parse_user_param},
    {"method_param", &GrammarParser::parse_method_param},
    {"ttl_param", &GrammarParser::parse_ttl_param},
    {"maddr_param", &GrammarParser::parse_maddr_param},
    {"lr_param", &GrammarParser::parse_lr_param},
    {"other_param", &GrammarParser::parse_other_param},
    {"pname", &GrammarParser::parse_pname},
    {"pvalue", &GrammarParser::parse_pvalue},
    {"paramchar", &GrammarParser::parse_paramchar},
    {"param_unreserved", &GrammarParser::parse_param_unreserved},
    {"headers", &GrammarParser::parse_headers},
    {"header", &GrammarParser::parse_header},
    {"hname", &GrammarParser::parse_hname},
    {"hvalue", &GrammarParser::parse_hvalue},
    {"hnv_unreserved", &GrammarParser::parse_hnv_unreserved},
    {"Request_Response", &GrammarParser::parse_Request_Response},
    {"Request_Line", &GrammarParser::parse_Request_Line},
    {"Request_URI", &GrammarParser::parse_Request_URI},
    {"absoluteURI", &GrammarParser::parse_absoluteURI},
    {"hier_part", &GrammarParser::parse_hier_part},
    {"net_path", &GrammarParser::parse_net_path},
    {"abs_path", &GrammarParser::parse_abs_path},
    {"opaque_part", &GrammarParser::parse_opaque_part},
    {"uric", &GrammarParser::parse_uric},
    {"uric_no_slash", &GrammarParser::parse_uric_no_slash},
    {"path_segments", &GrammarParser::parse_path_segments},
    {"segment", &GrammarParser::parse_segment},
    {"param", &GrammarParser::parse_param},
    {"pchar", &GrammarParser::parse_pchar},
    {"scheme", &GrammarParser::parse_scheme},
    {"authority", &GrammarParser::parse_authority},
    {"srvr", &GrammarParser::parse_srvr},
    {"reg_name", &GrammarParser::parse_reg_name},
    {"query", &GrammarParser::parse_query},
    {"SIP_Version", &GrammarParser::parse_SIP_Version},
    {"INVITEm", &GrammarParser::parse_INVITEm},
    {"ACKm", &GrammarParser::parse_ACKm},
    {"OPTIONSm", &GrammarParser::parse_OPTIONSm},
    {"BYEm", &GrammarParser::parse_BYEm},
    {"CANCELm", &GrammarParser::parse_CANCELm},
    {"REGISTERm", &GrammarParser::parse_REGISTERm},
    {"SUBSCRIBEm", &GrammarParser::parse_SUBSCRIBEm},
    {"NOTIFYm", &GrammarParser::parse_NOTIFYm},
    {"REFERm", &GrammarParser::parse_REFERm},
    {"Method", &GrammarParser::parse_Method},
    {"Status_Line", &GrammarParser::parse_Status_Line},
    {"Status_Code", &GrammarParser::parse_Status_Code},
    {"extension_code", &GrammarParser::parse_extension_code},
    {"Reason_Phrase", &GrammarParser::parse_Reason_Phrase},
    {"Allow_Events", &GrammarParser::parse_Allow_Events},
    {"Call_ID", &GrammarParser::parse_Call_ID},
    {"Contact", &GrammarParser::parse_Contact},
    {"contact_param", &GrammarParser::parse_contact_param},
    {"name_addr", &GrammarParser::parse_name_addr},
    {"display_name", &GrammarParser::parse_display_name},
    {"contact_params", &GrammarParser::parse_contact_params},
    {"c_p_q", &GrammarParser::parse_c_p_q},
    {"c_p_expires", &GrammarParser::parse_c_p_expires},
    {"delta_seconds", &GrammarParser::parse_delta_seconds},
    {"qvalue", &GrammarParser::parse_qvalue},
    {"generic_param", &GrammarParser::parse_generic_param},
    {"gen_value", &GrammarParser::parse_gen_value},
    {"Content_Disposition", &GrammarParser::parse_Content_Disposition},
    {"disp_type", &GrammarParser::parse_disp_type},
    {"disp_param", &GrammarParser::parse_disp_param},
    {"handling_param", &GrammarParser::parse_handling_param},
    {"Content_Encoding", &GrammarParser::parse_Content_Encoding},
    {"Content_Length", &GrammarParser::parse_Content_Length},
    {"Content_Type", &GrammarParser::parse_Content_Type},
    {"media_type", &GrammarParser::parse_media_type},
    {"m_type", &GrammarParser::parse_m_type},
    {"discrete_type", &GrammarParser::parse_discrete_type},
    {"composite_type", &GrammarParser::parse_composite_type},
    {"extension_token", &GrammarParser::parse_extension_token},
    {"x_token", &GrammarParser::parse_x_token},
    {"m_subtype", &GrammarParser::parse_m_subtype},
    {"m_parameter", &GrammarParser::parse_m_parameter},
    {"m_value", &GrammarParser::parse_m_value},
    {"CSeq", &GrammarParser::parse_CSeq},
    {"CSeq_value", &GrammarParser::parse_CSeq_value},
    {"Expires", &GrammarParser::parse_Expires},
    {"Event", &GrammarParser::parse_Event},
    {"event_type", &GrammarParser::parse_event_type},
    {"From", &GrammarParser::parse_From},
    {"from_param", &GrammarParser::parse_from_param},
    {"tag_param", &GrammarParser::parse_tag_param},
    {"Max_Forwards", &GrammarParser::parse_Max_Forwards},
    {"Min_Expires", &GrammarParser::parse_Min_Expires},
    {"Name_Addr_Header", &GrammarParser::parse_Name_Addr_Header},
    {"Proxy_Authenticate", &GrammarParser::parse_WWW_Authenticate},
    {"challenge", &GrammarParser::parse_challenge},
    {"other_challenge", &GrammarParser::parse_other_challenge},
    {"auth_param", &GrammarParser::parse_auth_param},
    {"digest_cln", &GrammarParser::parse_digest_cln},
    {"realm", &GrammarParser::parse_realm},
    {"realm_value", &GrammarParser::parse_realm_value},
    {"domain", &GrammarParser::parse_domain},
    {"URI", &GrammarParser::parse_URI},
    {"nonce", &GrammarParser::parse_nonce},
    {"nonce_value", &GrammarParser::parse_nonce_value},
    {"opaque", &GrammarParser::parse_opaque},
    {"stale", &GrammarParser::parse_stale},
    {"algorithm", &GrammarParser::parse_algorithm},
    {"qop_options", &GrammarParser::parse_qop_options},
    {"qop_value", &GrammarParser::parse_qop_value},
    {"Proxy_Require", &GrammarParser::parse_Require},
    {"Record_Route", &GrammarParser::parse_Record_Route},
    {"rec_route", &GrammarParser::parse_rec_route},
    {"Reason", &GrammarParser::parse_Reason},
    {"reason_param", &GrammarParser::parse_reason_param},
    {"reason_cause", &GrammarParser::parse_reason_cause},
    {"Require", &GrammarParser::parse_Require},
    {"Route", &GrammarParser::parse_Route},
    {"route_param", &GrammarParser::parse_route_param},
    {"Subscription_State", &GrammarParser::parse_Subscription_State},
    {"substate_value", &GrammarParser::parse_substate_value},
    {"subexp_params", &GrammarParser::parse_subexp_params},
    {"event_reason_value", &GrammarParser::parse_event_reason_value},
    {"Subject", &GrammarParser::parse_Subject},
    {"Supported", &GrammarParser::parse_Supported},
    {"To", &GrammarParser::parse_To},
    {"to_param", &GrammarParser::parse_to_param},
    {"Via", &GrammarParser::parse_Via},
    {"via_param", &GrammarParser::parse_via_param},
    {"via_params", &GrammarParser::parse_via_params},
    {"via_ttl", &GrammarParser::parse_via_ttl},
    {"via_maddr", &GrammarParser::parse_via_maddr},
    {"via_received", &GrammarParser::parse_via_received},
    {"via_branch", &GrammarParser::parse_via_branch},
    {"response_port", &GrammarParser::parse_response_port},
    {"sent_protocol", &GrammarParser::parse_sent_protocol},
    {"protocol_name", &GrammarParser::parse_protocol_name},
    {"transport", &GrammarParser::parse_transport},
    {"sent_by", &GrammarParser::parse_sent_by},
    {"via_host", &GrammarParser::parse_via_host},
    {"via_port", &GrammarParser::parse_via_port},
    {"ttl", &GrammarParser::parse_ttl},
    {"WWW_Authenticate", &GrammarParser::parse_WWW_Authenticate},
    {"Session_Expires", &GrammarParser::parse_Session_Expires},
    {"s_e_expires", &GrammarParser::parse_s_e_expires},
    {"s_e_params", &GrammarParser::parse_s_e_params},
    {"s_e_refresher", &GrammarParser::parse_s_e_refresher},
    {"extension_header", &GrammarParser::parse_extension_header},
    {"header_value", &GrammarParser::parse_header_value},
    {"message_body", &GrammarParser::parse_message_body},
    {"uuid_URI", &GrammarParser::parse_uuid_URI},
    {"uuid", &GrammarParser::parse_uuid},
    {"hex4", &GrammarParser::parse_hex4},
    {"hex8", &GrammarParser::parse_hex8},
    {"hex12", &GrammarParser::parse_hex12},
    {"Refer_To", &GrammarParser::parse_Refer_To},
    {"Replaces", &GrammarParser::parse_Replaces},
    {"call_id", &GrammarParser::parse_call_id},
    {"replaces_param", &GrammarParser::parse_replaces_param},
    {"to_tag", &GrammarParser::parse_to_tag},
    {"from_tag", &GrammarParser::parse_from_tag},
    {"early_flag", &GrammarParser::parse_early_flag},
  }};
  return rules;
}

// Tries the per-thread table first, then the hash index. An unknown name gives an empty result,
// with a null rule, which the caller has to test.
GrammarParser::FoundStartRule GrammarParser::lookUpStartRule(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const StartRule*> map;
    // The map holds addresses of table entries and views of their names; both stay valid because
    // the table is a static that does not move. If two entries had the same name, emplace would
    // keep the first.
    for (const auto& rule : startRules()) map.emplace(rule.name, &rule);
    return map;
  }();
  // Callers pass the same few names again and again, most from the same static texts: a small
  // table by the text's address keeps the rule each was found as. A hit is checked by its
  // name, so an address that now holds another text is looked up again.
  // The address is mixed by a multiplication and its top bits taken: the names of one table
  // lie a few bytes apart, which a slot from the low bits spreads badly.
  thread_local std::array<FoundStartRule, 256> recent{};
  // Shifting a 64-bit product right by 56 leaves 8 bits, a slot from 0 to 255, so the shift and
  // the table size of 256 must change together. Adding the length separates names that start at
  // one address but end at different places.
  const std::size_t slot = static_cast<std::size_t>(
      ((reinterpret_cast<std::uintptr_t>(name.data()) + name.size()) * 0x9E3779B97F4A7C15ULL) >>
      56);
  // The same text as the table's own (one literal for both) needs no comparison of bytes.
  if (const FoundStartRule hit = recent[slot];
      hit.rule && hit.rule->name.size() == name.size() &&
      (hit.rule->name.data() == name.data() || hit.rule->name == name)) {
    return hit;
  }
  auto it = index.find(name);
  // A miss is not remembered, so an unknown name goes through the index on each call.
  if (it == index.end()) return {};
  // Overwrites whatever rule held the slot; two names that collide cost each other a new lookup,
  // not a wrong answer. The flag is stored too, so that a hit skips working it out.
  recent[slot] = FoundStartRule{it->second, valueBuiltByAction(it->second)};
  return recent[slot];
}

namespace {

// The text a failure inside each token records.
constexpr std::array<const char*, 29> kTokenAliases = {
    "'\\r\\n'", "DIGIT", "ALPHA", "OCTET", "DQUOTE", "' '", "'\\t'", "alphanum", "reserved",
    "mark", "'%'", "UTF8_CONT", "'\\'", "uri_scheme", "user_unreserved", "h16",
    "param_unreserved", "hnv_unreserved", "'INVITE'", "'ACK'", "'OPTIONS'", "'BYE'",
    "'CANCEL'", "'REGISTER'", "'SUBSCRIBE'", "'NOTIFY'", "'REFER'", "uuid", "'early-only'"};

// The UTF-8 form of the character whose code is the byte value (Latin-1 read of a byte).
struct ByteTexts {
  std::array<std::array<char, 3>, 256> bytes{};
  std::array<std::uint8_t, 256> lengths{};
  constexpr ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80) {
        bytes[b][0] = static_cast<char>(b);
        lengths[b] = 1;
      } else {
        // For 0x80 to 0xFF the shift gives 2 or 3, so the lead byte is 0xC2 or 0xC3 and two bytes
        // are enough. Example: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        bytes[b][0] = static_cast<char>(0xC0 | (b >> 6));
        bytes[b][1] = static_cast<char>(0x80 | (b & 0x3F));
        lengths[b] = 2;
      }
    }
  }
  // The argument must be a byte value from 0 to 255, as it is used as an index unchecked. The view
  // points into this object's own array and lives as long as the object.
  std::string_view of(int b) const {
    return {bytes[static_cast<std::size_t>(b)].data(), lengths[static_cast<std::size_t>(b)]};
  }
};
constexpr ByteTexts kByteTexts;

// Every parse allocates one record, a block larger than the C library caches per thread, so a
// few freed record blocks are kept on the thread that freed them for its next records. The
// cache itself has no destructor, so that a record freed late in the thread's exit still finds
// it; a closer run at the thread's exit gives the blocks back and turns the cache off.
template <class T>
class RecordAllocator {
 public:
  using value_type = T;
  RecordAllocator() = default;
  // Needed because allocate_shared rebinds the allocator to its own block type, which holds the
  // reference counts and the record together. That block type is the T whose blocks are cached.
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    Cache& kept = cache();
    // Kept blocks have room for exactly one T, so a request for more must go to operator new. The
    // block freed last is handed out first.
    if (n == 1 && kept.count > 0) return static_cast<T*>(kept.blocks[--kept.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    Cache& kept = cache();
    // A block may have been allocated on another thread; it then joins the cache of the thread
    // that frees it. Once the cache is closed or holds 8 blocks, further ones are deleted at once.
    if (n == 1 && !kept.closed && kept.count < kept.blocks.size()) {
      thread_local Closer closer;  // registered with the first block kept
      kept.blocks[kept.count++] = block;
      return;
    }
    ::operator delete(block);
  }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    // The allocators carry no state of their own, so a block from one may be given back through
    // another.
    return true;
  }

 private:
  struct Cache {
    // The first count entries are the kept blocks; what lies beyond them is stale and not read.
    std::array<void*, 8> blocks;
    std::size_t count;
    bool closed;
  };
  struct Closer {
    ~Closer() {
      Cache& kept = cache();
      for (std::size_t i = 0; i < kept.count; ++i) ::operator delete(kept.blocks[i]);
      kept.count = 0;
      // Without this flag a record freed after the closer ran would be put in the cache again,
      // with nothing left to release it.
      kept.closed = true;
    }
  };
  static Cache& cache() {
    // The braces zero the cache, so it starts empty and open. Each T has its own cache on each
    // thread.
    thread_local Cache kept{};
    return kept;
  }
};

std::shared_ptr<ParsedData> newRecord() {
  // A reused block is raw storage: the record in it is constructed afresh, so nothing of its
  // former content shows.
  return std::allocate_shared<ParsedData>(RecordAllocator<ParsedData>());
}

}  // namespace

// Starts with a record in place and an empty text, so the first parse() fills this record and does
// not make another.
GrammarParser::GrammarParser() : data_(newRecord()) { load({}); }

std::span<const std::string_view> GrammarParser::startRuleNames() {
  static const auto names = [] {
    std::array<std::string_view, 225> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = startRules()[i].name;
    return out;
  }();
  // The span covers a static array in the order of the table, so callers may keep it.
  return names;
}

bool GrammarParser::startRuleBuilt(std::string_view name) {
  // Makes the two checks that runStartRule() throws on, the missing rule and the null method, and
  // answers with false for either.
  const StartRule* rule = findStartRule(name);
  return rule && rule->fn;
}

void GrammarParser::load(std::string_view input) {
  // Positions are ints; no SIP text comes near this.
  if (input.size() > static_cast<std::size_t>(INT_MAX / 2)) {
    // Thrown before any member changes, so the parser keeps its former state. With sizes up to
    // half the int range, the sum of a position and a length still fits an int.
    throw ArgumentError("Input too long for the grammar");
  }
  // The text is copied, so the caller's buffer need not outlive the call. Text and length are set
  // before reset(), whose seek(0) must start on the new input.
  input_.assign(input.data(), input.size());
  len_ = static_cast<int>(input.size());
  reset();
}

// Makes the state of the last run invalid mostly without clearing it: memo slots and marks carry
// the generation they were written in, and raising the number turns them all stale at once.
void GrammarParser::reset() {
  // Done even for a pristine parser, since load() may just have brought in another text.
  seek(0);
  if (pristine_) return;  // nothing has run since the last reset
  pristine_ = true;
  if (++memoGeneration_ == 0) {
    // Once in 2^32 runs: the stamps start again from a cleared state.
    std::fill(memoSlots_.begin(), memoSlots_.end(), MemoSlot{});
    cachePos_.fill(0);
    cacheable_.fill(0);
    // Restarts at 1 because the marks were just filled with 0, which must not equal a live
    // generation.
    memoGeneration_ = 1;
  }
  // A small table is kept for the next run (a kept parser's); a large one is given back.
  if (memoSlots_.size() > kKeptMemoSlots) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<MemoSlot>().swap(memoSlots_);
    std::vector<MemoEntry>().swap(memoEntries_);
  } else {
    // The kept slots still hold indexes into this list, but their generation is stale, so they are
    // not followed. Clearing also lets go of the values the entries held.
    memoEntries_.clear();
  }
  expected_.clear();
  // Lies below every real position, so that even a failure at offset 0 counts as further and
  // starts the list.
  failurePos_ = -1;
  testing_ = -1;
  token_ = -1;
  commentDepth_ = 0;
  success_ = true;
}

// Puts the parser to rest between parses: it lets go of the record, trims large buffers and
// returns to an empty input. It also wipes the outcome, so errors() gives nothing afterwards.
void GrammarParser::recycle() {
  // Above this the buffers one large input needed are not kept for the thread's whole life.
  constexpr std::size_t kKeptBytes = 64 * 1024;
  // Released here, built (or, when no value holds it, emptied) for the next parse: a recycle
  // allocates nothing, so it cannot fail.
  if (data_ && data_.use_count() == 1 && !spare_) {
    // A use count of 1 means that this pointer is the last owner, so emptying the record cannot
    // change one that a caller still reads.
    data_->clear();
    spare_ = std::move(data_);
  }
  // Already null if the record became the spare. Otherwise this drops the parser's share, and the
  // values that refer to the record keep it alive.
  data_.reset();
  entriesInRecord_ = false;
  if (input_.capacity() > kKeptBytes) std::string().swap(input_);
  // Turns the byte limit into a number of pointers: with 8-byte pointers that is 65536 / 8 = 8192
  // items.
  if (expected_.capacity() > kKeptBytes / sizeof(const char*)) {
    std::vector<const char*>().swap(expected_);
  }
  // The state of an empty input; the kept buffer is overwritten by the next parse's text.
  len_ = 0;
  reset();
}

// A text that does not match is not reported by an exception; the caller asks errors(). Exceptions
// come from a text that is too long, a rule name that cannot be run, or matched bytes that are not
// valid UTF-8.
GrammarValue GrammarParser::parse(std::string_view input, std::string_view startRule) {
  load(input);
  // A record already in place is used as it stands. After recycle() there is none, and the spare
  // is taken before a new one is allocated; the move leaves the spare empty for the next
  // recycle().
  if (!data_) data_ = spare_ ? std::move(spare_) : newRecord();
  return runStartRule(startRule);
}

// The start rules whose value is what their actions build (a URI, the record, a name-addr, the
// entry list, a text or number taken from the match): no sequence list, host map or one-byte
// text below them is ever seen, so they run without building those (see `values_`).
bool GrammarParser::valueBuiltByAction(const StartRule* rule) {
  // Compares the names once and keeps a flag for each table index, so later calls read one array
  // element.
  static const auto built = [] {
    // A name here that equals no table entry has no effect and raises no error, so spelling must
    // follow the table. Listing a rule switches off the building of lists below it.
    static constexpr std::array<std::string_view, 21> kNames = {
        "SIP_URI", "Via", "From", "To", "Contact", "Record_Route", "Refer_To", "Replaces",
        "WWW_Authenticate", "Proxy_Authenticate", "Content_Type", "Content_Length", "Call_ID",
        "CSeq", "Event", "Session_Expires", "Subscription_State", "Reason", "Request_Response",
        "Name_Addr_Header", "uuid"};
    std::array<bool, 225> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = std::find(kNames.begin(), kNames.end(), startRules()[i].name) != kNames.end();
    }
    return out;
  }();
  // The pointer must point into startRules(), since its distance from the first entry is the
  // index: the entry for ALPHA, third in the table, gives 2.
  return built[static_cast<std::size_t>(rule - startRules().data())];
}

// Expects load() to have run and a record to be in place. An unknown name and a known rule without
// a method raise different exceptions.
GrammarValue GrammarParser::runStartRule(std::string_view name) {
  const auto [rule, builtByAction] = lookUpStartRule(name);
  if (!rule) throw ArgumentError("Invalid rule name: " + std::string(name) + ".");
  if (!rule->fn) {
    throw std::logic_error("The rule " + std::string(name) + " is not part of this build");
  }
  // Takes the name from the table and not from the argument, whose text may be gone after the
  // call.
  startRule_ = rule->name;
  // Cleared before the rule runs, so that the next reset() does its full work even if the rule
  // throws.
  pristine_ = false;
  values_ = !builtByAction;
  return (this->*(rule->fn))();
}

// Keeps what was expected at the furthest position only. Example: failures at 4, then 7, then 5
// leave the items of 7; another failure at 7 adds to them. While recording is off nothing is
// noted.
void GrammarParser::failure(Expected expected) {
  if (!recording_ || cursor_ < failurePos_) return;
  if (cursor_ > failurePos_) {
    expected_.clear();
    failurePos_ = cursor_;
  }
  // Only the distinct items at the furthest position matter; keep each literal once.
  auto add = [this](const char* item) {
    // Compares pointers, not characters, so equal texts at different addresses can both be listed;
    // errors() removes those by content.
    if (std::find(expected_.begin(), expected_.end(), item) == expected_.end()) {
      expected_.push_back(item);
    }
  };
  if (token_ >= 0) {
    // Inside a token its one alias stands in for the items of the inner rule. The token number is
    // the index into kTokenAliases, so the order of that array must match the numbering.
    add(kTokenAliases[static_cast<std::size_t>(token_)]);
    return;
  }
  for (const char* item : expected) add(item);
}

// Returns the slot that holds the pair, or the free slot where it belongs; the caller tells them
// apart by the generation. The table must not be empty and must have a free slot, or the loop
// would not end.
GrammarParser::MemoSlot* GrammarParser::memoSlot(int id, int p) {
  // Works as a mask because the size is a power of two: it starts at 16 and doubles.
  const std::size_t mask = memoSlots_.size() - 1;
  // Rules tried at one position fall on neighbouring slots. Example with 16 slots and position 0:
  // id 5 goes to slot 5, and id 21 also maps to 5 and moves on to 6 if that is taken.
  std::size_t i = (static_cast<std::size_t>(p) * 0x9E3779B1u + static_cast<std::size_t>(id)) & mask;
  for (;;) {
    MemoSlot& slot = memoSlots_[i];
    // A slot of an older run counts as free. Slots are not removed during a run, so the first free
    // one proves that the pair is absent.
    if (slot.generation != memoGeneration_ || (slot.id == id && slot.pos == p)) return &slot;
    i = (i + 1) & mask;
  }
}

// A null result means the rule has to be run. Results are kept only for rules that come back to
// ground already covered. Example: entries at 0 and 5 just move the mark; a second entry at 5
// makes the rule cacheable, and a third can find the result stored after the second.
const GrammarParser::MemoEntry* GrammarParser::memoEnter(int id, int p) {
  const auto rule = static_cast<std::size_t>(id);
  // The stamps of this run have to compare higher than those of earlier runs, because reset()
  // normally leaves this array as it is.
  if (cachePos_[rule] <= stamp(p)) {
    cachePos_[rule] = stamp(p) + 1;
    return nullptr;
  }
  if (cacheable_[rule] != memoGeneration_) {
    cacheable_[rule] = memoGeneration_;
    return nullptr;
  }
  // A rule can be cacheable before anything is stored, and memoSlot() must not be called on an
  // empty table.
  if (memoSlots_.empty()) return nullptr;
  const MemoSlot* slot = memoSlot(id, p);
  // The pointer leads into the entry list and holds until the next memoStore(), which may move the
  // entries.
  return slot->generation != memoGeneration_ ? nullptr
                                             : &memoEntries_[static_cast<std::size_t>(slot->entry)];
}

void GrammarParser::memoStore(int id, int p, const GrammarValue& value) {
  if (cacheable_[static_cast<std::size_t>(id)] != memoGeneration_) return;
  // Example: with 16 slots the eighth entry still fits (16 > 16 is false), while the ninth gives
  // 18 > 16 and doubles the table to 32. An empty table grows on the first store.
  if ((memoEntries_.size() + 1) * 2 > memoSlots_.size()) {
    // Grow and re-insert; the table stays at most half full.
    std::vector<MemoSlot> old = std::move(memoSlots_);
    memoSlots_.assign(old.empty() ? 16 : old.size() * 2, MemoSlot{});
    for (const MemoSlot& slot : old) {
      // Slots of older runs are left behind here. The entries themselves keep their places, so the
      // copied indexes stay right.
      if (slot.generation == memoGeneration_) *memoSlot(slot.id, slot.pos) = slot;
    }
    // Entries are reserved with the table, so that they are not moved one growth at a time.
    memoEntries_.reserve(memoSlots_.size() / 2);
  }
  // Looked up after any growth, since growing replaces the table and changes where a pair belongs.
  MemoSlot* slot = memoSlot(id, p);
  if (slot->generation == memoGeneration_) {
    // The end position and the outcome are stored with the value, so a failed attempt can be
    // recalled as well as a match.
    memoEntries_[static_cast<std::size_t>(slot->entry)] = MemoEntry{value, cursor_, success_};
    return;
  }
  *slot = MemoSlot{id, p, static_cast<int>(memoEntries_.size()), memoGeneration_};
  // The slot above was given the size before this push as its index, so the two steps must stay in
  // this order.
  memoEntries_.push_back(MemoEntry{value, cursor_, success_});
}

// Matches a literal without regard to ASCII case. The cursor moves only on a full match, and a
// mismatch sets the success flag but records no expected item.
bool GrammarParser::eatFolded(std::string_view literal) {
  const auto n = static_cast<int>(literal.size());
  // Checked before any byte is read, so the loop stays inside the input.
  if (len_ - cursor_ < n) return success_ = false;
  const char* at = input_.data() + cursor_;
  for (int i = 0; i < n; ++i) {
    char a = at[i];
    char b = literal[static_cast<std::size_t>(i)];
    // Folds A to Z by the fixed distance of 32, as 'S' (83) to 's' (115). Other bytes, those above
    // 0x7F included, must be equal as they are, whatever the locale.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return success_ = false;
  }
  advance(n);
  return success_ = true;
}

// Gives the byte as a character of its own, so the text is valid UTF-8 even for a byte that is
// only part of a longer sequence.
GrammarValue GrammarParser::byteText(int byte) { return GrammarValue(kByteTexts.of(byte)); }

namespace {

// Whether no byte has its high bit set, read eight (or four) bytes at a time, the last block
// overlapping the one before: most matched texts are a few ASCII bytes, which need no further
// check.
bool asciiOnly(std::string_view bytes) {
  const char* at = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    std::uint64_t high = 0;
    std::uint64_t word = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      // Copying with memcpy allows any alignment, and byte order does not matter because the mask
      // tests the same bit in each byte.
      std::memcpy(&word, at + i, 8);
      high |= word;
    }
    // Covers the tail without reading past the end. Example with 11 bytes: the loop reads bytes 0
    // to 7 and this reads 3 to 10.
    std::memcpy(&word, at + n - 8, 8);
    return ((high | word) & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    // For 4 to 7 bytes the two reads together cover all of them: with 5 bytes they take 0 to 3 and
    // 1 to 4.
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + n - 4, 4);
    return ((first | last) & 0x80808080U) == 0;
  }
  unsigned char high = 0;
  // Handles up to 3 bytes; an empty text runs no step and counts as ASCII.
  for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(at[i]);
  return (high & 0x80) == 0;
}

}  // namespace

std::string GrammarParser::text(int start) const {
  const std::string_view bytes = matched(start);
  // Matching alone does not ensure valid UTF-8: parse_Reason_Phrase(), for one, accepts a
  // continuation byte standing by itself. The full check runs only when a high bit was seen.
  if (!asciiOnly(bytes) && !utils::isValidUtf8(bytes)) {
    throw FormatException("Malformed UTF-8 in the matched text at offset " +
                          std::to_string(start));
  }
  return std::string(bytes);
}

GrammarValue GrammarParser::hostValue() const {
  // With values switched off the caller gets an empty value; host and type are still in the
  // record.
  if (!values_) return {};
  auto map = std::make_shared<GrammarMap>();
  // Both keys are set even when a part is missing, in which case the key holds an empty value.
  map->set("host_type", data_->host_type ? GrammarValue(*data_->host_type) : GrammarValue());
  map->set("host", data_->host ? GrammarValue(*data_->host) : GrammarValue());
  return GrammarValue(std::move(map));
}

// Reads an optional sign and decimal digits. An empty text, a lone sign, any other character
// ("12a") and a number out of range all give 0, so the result alone does not tell these from a
// real zero.
std::int64_t GrammarParser::parseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  // Accumulate negatively so that the smallest 64-bit value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Tests before multiplying, so that the next line cannot overflow. Division rounds toward
    // zero, which gives the exact limit: at -922337203685477580 a digit 8 passes and reaches the
    // minimum, while for 9 the limit is -922337203685477579 and the result is 0.
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The smallest value has no positive counterpart: 9223372036854775808 without a minus does not
    // fit, and negating it would overflow.
    if (value == kMin) return 0;
    return -value;
  }
  return value;
}

// Turns the furthest failure into at most one error. An empty list does not by itself prove a
// match, as the next two checks show.
std::vector<GrammarParserError> GrammarParser::errors() const {
  if (success_) return {};
  // Failures recorded before the place where the run stopped do not explain it. This also catches
  // a run that recorded none, where the position is still -1 and must not be used to read a byte.
  if (failurePos_ < cursor_) return {};
  std::vector<std::string> items;
  bool unexpected = false;
  for (const char* item : expected_) {
    // A null item marks a failure that has no text to name. One of them is enough to turn the
    // message into the "Unexpected" form, which leaves the other items out.
    if (!item) {
      unexpected = true;
      continue;
    }
    if (std::find(items.begin(), items.end(), item) == items.end()) items.emplace_back(item);
  }
  std::string found;
  if (failurePos_ < len_) {
    const int b = byteAt(failurePos_);
    found = "'";
    if (b == 9) {
      // Tab, line feed and carriage return are written as escapes, so the message stays on one
      // line.
      found += "\\t";
    } else if (b == 10) {
      found += "\\n";
    } else if (b == 13) {
      found += "\\r";
    } else {
      // Shows the single byte, not the whole character: the first byte of a two-byte sequence,
      // 0xC3, appears as the character with that code, and the message remains valid UTF-8.
      found += kByteTexts.of(b);
    }
    found += "'";
  } else {
    found = "end of file";
  }
  GrammarParserError error;
  error.position = failurePos_;
  error.start = failurePos_;
  if (unexpected) {
    error.kind = GrammarParserError::kUnexpected;
    error.message = "Unexpected " + found;
  } else {
    // Sorting makes the message independent of the order in which the rules failed. Items DIGIT
    // and ALPHA before an 'x' read "Expected ALPHA, DIGIT but found 'x'".
    std::sort(items.begin(), items.end());
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) joined += ", ";
      joined += items[i];
    }
    error.kind = GrammarParserError::kExpected;
    error.message = "Expected " + joined + " but found " + found;
  }
  return {error};
}

}  // namespace corvane
