// Request and status lines.
#include "grammar_header_support.h"

namespace corvane {
namespace {

// Checks how the grammar reads the first line of a SIP message, request or status line, and which
// parsed fields it fills. Two tables feed whole lines to Request_Response; their expected text
// names these slots in this order, with null for a slot left unset. A third table runs parts of
// such lines as start rules of their own. The number ending a row counts bytes: the end of the
// match on success, the place of the error on failure.
constexpr std::initializer_list<const char*> kLineSlots = {"method_text", "method", "uri",
                                                           "status_code", "reason_phrase"};

// Everything Request_Response could accept at position 0. The items are in byte order, so SIP,
// which opens a status line, falls between the full stop and the underscore.
constexpr const char* kStartItems =
    "!, %, ', 'ACK', 'BYE', 'CANCEL', 'INVITE', 'NOTIFY', 'OPTIONS', 'REFER', 'REGISTER', "
    "'SUBSCRIBE', *, +, -, ., SIP, _, `, alphanum, ~";
// The same list without SIP, for Request_Line run alone, where no status line is tried.
constexpr const char* kMethodItems =
    "!, %, ', 'ACK', 'BYE', 'CANCEL', 'INVITE', 'NOTIFY', 'OPTIONS', 'REFER', 'REGISTER', "
    "'SUBSCRIBE', *, +, -, ., _, `, alphanum, ~";

// The method is read as a whole token before it is looked up, so INVITEX keeps its text but has no
// method, while invite still finds INVITE. A tel URI is accepted with uri=null, because that slot
// takes only SIP and SIPS URIs. With two spaces, the one at 6 is taken and the URI is missed at 7.
TEST(RequestResponse, RequestLines) {
  const std::vector<SlotCase> cases = {
      {"INVITE sip:192.0.2.10 SIP/2.0", true,
       "method_text=INVITE method=INVITE uri=sip:192.0.2.10 status_code=null reason_phrase=null",
       29},
      // Text after the line is not examined.
      {"INVITE sip:192.0.2.10 SIP/2.0 trailing", true,
       "method_text=INVITE method=INVITE uri=sip:192.0.2.10 status_code=null reason_phrase=null",
       29},
      {"invite sip:bob@h SIP/2.0", true,
       "method_text=invite method=INVITE uri=sip:bob@h status_code=null reason_phrase=null", 24},
      {"INVITEX sip:bob@h SIP/2.0", true,
       "method_text=INVITEX method=null uri=sip:bob@h status_code=null reason_phrase=null", 25},
      {"REFERRAL sip:bob@h SIP/2.0", true,
       "method_text=REFERRAL method=null uri=sip:bob@h status_code=null reason_phrase=null", 26},
      // A request line that begins with S is tried as a status line first.
      {"SUBSCRIBE sips:bob@h:5061;transport=tcp SIP/2.0", true,
       "method_text=SUBSCRIBE method=SUBSCRIBE uri=sips:bob@h:5061;transport=tcp status_code=null "
       "reason_phrase=null",
       47},
      {"INVITE tel:+4930123 SIP/2.0", true,
       "method_text=INVITE method=INVITE uri=null status_code=null reason_phrase=null", 27},
      {"OPTIONS sip:h SIP/10.25", true,
       "method_text=OPTIONS method=OPTIONS uri=sip:h status_code=null reason_phrase=null", 23},
      {"INVITE  sip:h SIP/2.0", false, "Expected ALPHA, uri_scheme but found ' '", 7},
      {"INVITE\tsip:h SIP/2.0", false, "Expected ' ' but found '\\t'", 6},
      {"INVITE sip:h SIP/2", false, "Expected SIP but found 'S'", 13},
      {"INVITE sip:h", false, "Expected ' ' but found end of file", 12},
      {"", false, std::string("Expected ") + kStartItems + " but found end of file", 0},
      {"<", false, std::string("Expected ") + kStartItems + " but found '<'", 0},
  };
  for (const SlotCase& c : cases) expectSlots("Request_Response", c, kLineSlots);
}

// The code is exactly three digits: 20 fails at 10, 2000 fails at 11 where the space should be,
// and 099 becomes the number 99. The space after it is required even before an empty phrase, so
// the 180 row ends at 12 with it and fails at 11 without it.
TEST(RequestResponse, StatusLines) {
  const std::vector<SlotCase> cases = {
      {"SIP/2.0 200 OK", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=OK", 14},
      {"sip/2.0 200 OK", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=OK", 14},
      {"SIP/3.1 486 Busy Here", true,
       "method_text=null method=null uri=null status_code=486 reason_phrase=Busy Here", 21},
      {"SIP/2.0 180 ", true,
       "method_text=null method=null uri=null status_code=180 reason_phrase=", 12},
      {"SIP/2.0 099 x", true,
       "method_text=null method=null uri=null status_code=99 reason_phrase=x", 13},
      {"SIP/2.0 200 OK\r\nVia: x", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=OK", 14},
      // A percent sign must carry two hexadecimal digits; escapes stay undecoded.
      {"SIP/2.0 200 100% done", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=100", 15},
      {"SIP/2.0 200 Caf%C3%A9", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=Caf%C3%A9", 21},
      {"SIP/2.0 200 Caf\xC3\xA9 \xE2\x9C\x93", true,
       "method_text=null method=null uri=null status_code=200 reason_phrase=Caf\xC3\xA9 "
       "\xE2\x9C\x93",
       21},
      // The phrase stops before a double quote and keeps the space in front of it.
      {"SIP/2.0 603 Declined \"x\"", true,
       "method_text=null method=null uri=null status_code=603 reason_phrase=Declined ", 21},
      {"SIP/2.0 200\tOK", false, "Expected ' ' but found '\\t'", 11},
      {"SIP/2.0 180", false, "Expected ' ' but found end of file", 11},
      {"SIP/2.0 2000 OK", false, "Expected ' ' but found '0'", 11},
      {"SIP/2.0 20 OK", false, "Expected DIGIT but found ' '", 10},
      {"SIP/2 200 OK", false, "Expected ' ' but found '/'", 3},
  };
  for (const SlotCase& c : cases) expectSlots("Request_Response", c, kLineSlots);
  // Accepted lines must read the same under Status_Line alone. Failing rows are skipped because
  // their message can come from the request line alternative: SIP/2 200 OK reports a missing space
  // at 3, just as Request_Line does for a status line in the next test.
  for (const SlotCase& c : cases) {
    if (c.ok) expectSlots("Status_Line", c, kLineSlots);
  }
}

// Rules such as NOTIFYm match exact capitals only, unlike the method lookup above. Reason_Phrase
// accepts nothing at all, so a lone UTF-8 lead byte is a success that ends at 0, not an error.
TEST(RequestResponse, PartsAsStartRules) {
  const std::vector<RuleCase> cases = {
      {"Request_Line", "ACK sip:h SIP/2.0", true, "ParsedData", 17},
      {"Request_Line", "SIP/2.0 200 OK", false, "Expected ' ' but found '/'", 3},
      {"Request_Line", "", false,
       std::string("Expected ") + kMethodItems + " but found end of file", 0},
      {"Status_Line", "", false, "Expected SIP but found end of file", 0},
      {"Status_Line", "INVITE sip:h SIP/2.0", false, "Expected SIP but found 'I'", 0},
      {"SIP_Version", "sip/2.0", true, "[SIP, /, [2], ., [0]]", 7},
      {"SIP_Version", "SIP/10.25 x", true, "[SIP, /, [1, 0], ., [2, 5]]", 9},
      {"SIP_Version", "SIPS/2.0", false, "Expected SIP but found 'S'", 0},
      {"SIP_Version", "SIP/.0", false, "Expected DIGIT but found '.'", 4},
      {"Status_Code", "099", true, "99", 3},
      {"Status_Code", "4041", true, "404", 3},
      {"Status_Code", "09", false, "Expected DIGIT but found end of file", 2},
      {"extension_code", "200", true, "[2, 0, 0]", 3},
      {"extension_code", "x", false, "Expected DIGIT but found 'x'", 0},
      {"Reason_Phrase", "", true, "", 0},
      {"Reason_Phrase", "Not \x01", true, "Not ", 4},
      {"Reason_Phrase", "\xC3", true, "", 0},
      {"Reason_Phrase", "a\tb;c=d/e?f", true, "a\tb;c=d/e?f", 11},
      // Runs of plain bytes between escapes and UTF-8 sequences; a cut escape ends the phrase.
      {"Reason_Phrase", "a%41\xC3\xA9 b%4", true, "a%41\xC3\xA9 b", 8},
      {"REGISTERm", "REGISTER", true, "REGISTER", 8},
      {"SUBSCRIBEm", "SUBSCRIBE", true, "SUBSCRIBE", 9},
      {"NOTIFYm", "notify", false, "Expected 'NOTIFY' but found 'n'", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
  // The table compares only the returned value; these two lines check that the code and the phrase
  // are also recorded in ParsedData.
  EXPECT_EQ(runRule("404", "Status_Code").data->status_code.value_or(-1), 404);
  EXPECT_EQ(runRule("Ringing", "Reason_Phrase").data->reason_phrase.value_or("-"), "Ringing");
}

}  // namespace
}  // namespace corvane
