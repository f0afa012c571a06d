// sip_parse: reads one SIP message from a file or standard input, runs corvane's incoming
// message parser on it, and prints the start line and every header, with the value each parsed
// header gives, as JSON.
//
//   sip_parse message.txt
//   sip_parse - < message.txt
//
// Exit code 0 when the parser accepts the message, 1 when it refuses it (the parser's error
// lines are printed under "log"), 2 on a usage error or an unreadable file. Line ends are taken
// as they are: a SIP message ends its lines with CR LF; `--lf` turns bare LF line ends into
// CR LF first, for messages pasted from a terminal.
#include <corvane/data.h>
#include <corvane/grammar_json.h>
#include <corvane/grammar_value.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/parser.h>
#include <corvane/uri.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using namespace corvane;

constexpr std::size_t kMaxInput = 1 << 20;  // a SIP message is far below a megabyte

constexpr std::array kRecordFields = {
    "method_text", "status_code", "reason_phrase", "uri",          "cseq",      "call_id",
    "from_tag",    "to_tag",      "tag",           "display_name", "branch",    "protocol",
    "host",        "port",        "host_type",     "scheme",       "user",      "params",
    "realm",       "nonce",       "opaque",        "stale",        "algorithm", "qop",
    "auth_params", "expires",     "refresher",     "reason",       "state",     "event",
    "uuid",        "multi_header"};

Json toJson(const GrammarValue& value);

Json nameAddrJson(const NameAddrHeader& header) {
  Json out = Json::object();
  out["display_name"] = header.display_name ? Json(*header.display_name) : Json();
  out["uri"] = header.uri->toString();
  Json params = Json::object();
  for (const auto& [name, param] : header.params) params[name] = param ? Json(*param) : Json();
  out["params"] = params;
  return out;
}

Json recordJson(const ParsedData& data) {
  Json out = Json::object();
  for (const char* name : kRecordFields) {
    GrammarValue field;
    try {
      field = data.field(name);
    } catch (const std::exception&) {
      continue;  // a slot no rule set (call_id)
    }
    if (field.isAbsent()) continue;
    if ((field.isMap() && field.map().empty()) || (field.isList() && field.items().empty())) {
      continue;
    }
    out[name] = toJson(field);
  }
  return out;
}

Json toJson(const GrammarValue& value) {
  return jsonOf(value, [](const GrammarValue& object) -> Json {
    if (object.isUri()) return object.uri()->toString();
    if (object.isNameAddr()) return nameAddrJson(*object.nameAddr());
    if (object.isParsedData()) return recordJson(*object.parsedData());
    return object.toDebugString();
  });
}

bool readInput(const std::string& path, std::string& text) {
  std::istream* in = &std::cin;
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) return false;
    in = &file;
  }
  std::vector<char> buffer(kMaxInput + 1);
  in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  const auto got = static_cast<std::size_t>(in->gcount());
  if (got > kMaxInput) return false;
  text.assign(buffer.data(), got);
  return true;
}

std::string withCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

int usage() {
  std::cerr << "usage: sip_parse [--lf] FILE|-\n"
               "Parses one SIP message and prints it as JSON; exit 0 accepted, 1 refused.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool lf = false;
  if (!args.empty() && args.front() == "--lf") {
    lf = true;
    args.erase(args.begin());
  }
  if (args.size() != 1 || args[0] == "-h" || args[0] == "--help") return usage();
  std::string text;
  if (!readInput(args[0], text)) {
    std::cerr << "sip_parse: cannot read " << args[0] << " (or it exceeds " << kMaxInput
              << " bytes)\n";
    return 2;
  }
  if (lf) text = withCrlf(text);

  Json log = Json::array();
  logger().setLevel(LogLevel::warning);
  logger().setSink([&log](const LogEvent& event) {
    log.push_back(std::string(toString(event.level)) + ": " + std::string(event.message));
  });

  const std::shared_ptr<IncomingMessage> message = parser::parseMessage(text, nullptr);
  Json out = Json::object();
  out["accepted"] = message != nullptr;
  if (message) {
    Json start = Json::object();
    if (const auto* request = dynamic_cast<const IncomingRequest*>(message.get())) {
      out["kind"] = "request";
      start["method"] = text.substr(0, text.find(' '));
      start["ruri"] = request->ruri ? Json(request->ruri->toString()) : Json();
    } else {
      out["kind"] = "response";
      start["status_code"] = *message->status_code;
      start["reason_phrase"] = message->reason_phrase ? Json(*message->reason_phrase) : Json();
    }
    out["start_line"] = start;
    Json headers = Json::array();
    for (const auto& [name, entries] : message->headers) {
      const HeaderRule* rule = HeaderCatalogue::find(name);
      for (const HeaderEntry& entry : entries) {
        Json header = Json::object();
        header["name"] = name;
        header["raw"] = entry.raw;
        if (entry.parsed) {
          header["parsed"] = toJson(*entry.parsed);
        } else if (rule) {
          // A header read on demand: parsed here for the reader, without changing the message.
          try {
            const auto value = HeaderCatalogue::parse(name, entry.raw);
            header["parsed"] = value && *value != GrammarValue(-1) ? toJson(*value) : Json();
          } catch (const std::exception&) {
            header["parsed"] = Json();
            header["refused"] = true;
          }
        }
        headers.push_back(header);
      }
    }
    out["headers"] = headers;
    out["body"] = message->body ? Json(*message->body) : Json();
  }
  out["log"] = log;
  std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return message ? 0 : 1;
}
