// Captures the SIP corpora of corvane/test/data from real traffic: a private Kamailio as
// registrar and proxy, SIPp as alice (REGISTER, a call, a dialog subscription) and as bob (the
// answering side). Every message that Kamailio hands to either SIPp is written out, and the
// REGISTER requests alice sends: into the header corpus start line and header lines as on the
// wire (bodies left out) under a comment line naming the exchange; into the message corpus, when
// a second file is named, each whole message with its body under a line "=== " and the exchange.
// Run by hand; the corpus tests read the files and need none of this:
//   cmake --build <tree> --target corvane_capture_corpus
//   <tree>/corvane/corvane_capture_corpus corvane/test/data/sip_header_corpus.txt
//       corvane/test/data/sip_message_corpus.txt
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sipp_fixture.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef CORVANE_CAPTURE_SCENARIOS
#error "CORVANE_CAPTURE_SCENARIOS must name corvane/test/capture"
#endif

namespace {

using namespace quillmarsh::peers;
using namespace std::chrono_literals;

std::string scenario(const std::string& name) {
  return std::string(CORVANE_CAPTURE_SCENARIOS) + "/" + name;
}

// The messages of a SIPp message trace that went one way: blocks that follow a "... message
// received" (or "... message sent") line, up to the next separator line of dashes. Returns the
// start line and header lines of each, folded lines kept as they came, and with `withBody` the
// body lines after the empty line.
std::vector<std::string> tracedMessages(const std::string& trace, const std::string& direction,
                                        bool withBody) {
  std::vector<std::string> messages;
  std::istringstream in(trace);
  std::string line;
  bool inReceived = false;
  bool inHeaders = false;
  std::string current;
  auto finish = [&] {
    if (!current.empty()) messages.push_back(current);
    current.clear();
    inReceived = false;
    inHeaders = false;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("----------", 0) == 0) {
      finish();
      continue;
    }
    if (line.find("message " + direction) != std::string::npos) {
      finish();
      inReceived = true;
      continue;
    }
    if (!inReceived) continue;
    if (!inHeaders) {
      if (line.empty()) continue;  // the blank line after the trace's own heading
      inHeaders = true;
    } else if (line.empty() && !withBody) {
      // End of the header section: the body is left out.
      inReceived = false;
      continue;
    }
    current += line;
    current += '\n';
  }
  finish();
  return messages;
}

void require(const SippResult& result, const std::string& who) {
  if (!result.succeeded()) throw std::runtime_error(who + " failed: " + result.summary());
}

struct Exchange {
  std::string title;
  std::vector<std::string> messages;
  std::vector<std::string> whole;  // with their bodies
};

void add(std::vector<Exchange>& out, const std::string& title, const SippResult& result,
         const std::string& direction = "received") {
  out.push_back({title, tracedMessages(result.messages, direction, false),
                 tracedMessages(result.messages, direction, true)});
}

void writeMessageCorpus(const std::vector<Exchange>& exchanges, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "# SIP traffic between a private Kamailio (registrar and proxy, 127.0.0.1) and SIPp,\n"
         "# captured by corvane/test/capture/capture_corpus.cpp: the REGISTER requests and\n"
         "# every message Kamailio handed to a SIPp side, whole, bodies included. Each message\n"
         "# follows a line \"=== \" and its exchange; its lines end with LF here, CR LF on the\n"
         "# wire.\n";
  for (const Exchange& exchange : exchanges) {
    for (const std::string& message : exchange.whole)
      out << "=== " << exchange.title << "\n" << message;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: " << argv[0] << " HEADER_CORPUS [MESSAGE_CORPUS]\n";
    return 2;
  }
  try {
    KamailioFixture kamailio(
        {.users = {{"alice", "alice-" + randomHex(6)}, {"bob", "bob-" + randomHex(6)}}});
    std::vector<Exchange> exchanges;

    SippFixture registration({.scenario = scenario("uac_register.xml"),
                              .role = SippRole::uac,
                              .remotePort = kamailio.tcpPort(),
                              .credentials = kamailio.user("alice"),
                              .timeout = 20s});
    require(registration.wait(), "REGISTER");
    add(exchanges, "REGISTER, as alice sent it (without and with credentials)", registration.wait(),
        "sent");
    add(exchanges, "REGISTER, as alice received it (401, 200)", registration.wait());

    {
      SippFixture bob(
          {.scenario = scenario("uas_call.xml"), .role = SippRole::uas, .timeout = 30s});
      kamailio.registerContact("bob", bob.contactUri("bob"));
      SippFixture alice({.scenario = scenario("uac_call.xml"),
                         .role = SippRole::uac,
                         .remotePort = kamailio.tcpPort(),
                         .credentials = kamailio.user("alice"),
                         .timeout = 30s});
      require(alice.wait(), "the caller");
      require(bob.wait(), "the callee");
      add(exchanges, "call, as bob received it (INVITE, ACK, BYE)", bob.wait());
      add(exchanges, "call, as alice received it (407, 100, 180, 200, 200)", alice.wait());
    }
    {
      SippFixture bob(
          {.scenario = scenario("uas_subscribe.xml"), .role = SippRole::uas, .timeout = 30s});
      kamailio.registerContact("bob", bob.contactUri("bob"));
      SippFixture alice({.scenario = scenario("uac_subscribe.xml"),
                         .role = SippRole::uac,
                         .remotePort = kamailio.tcpPort(),
                         .credentials = kamailio.user("alice"),
                         .timeout = 30s});
      require(alice.wait(), "the subscriber");
      require(bob.wait(), "the notifier");
      add(exchanges, "subscription, as bob received it (SUBSCRIBE, 200)", bob.wait());
      add(exchanges, "subscription, as alice received it (407, 200, NOTIFY)", alice.wait());
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "# SIP traffic between a private Kamailio (registrar and proxy, 127.0.0.1) and SIPp,\n"
           "# captured by corvane/test/capture/capture_corpus.cpp: the REGISTER requests and\n"
           "# every message Kamailio handed to a SIPp side, start line and header lines as on the\n"
           "# wire, bodies left out. Messages are separated by blank lines; a line beginning with\n"
           "# # names the exchange.\n";
    for (const Exchange& exchange : exchanges) {
      out << "\n# " << exchange.title << "\n";
      for (std::size_t i = 0; i < exchange.messages.size(); ++i) {
        if (i) out << "\n";
        out << exchange.messages[i];
      }
    }
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    if (argc == 3) writeMessageCorpus(exchanges, argv[2]);
    std::size_t count = 0;
    for (const Exchange& exchange : exchanges) count += exchange.messages.size();
    std::cout << "wrote " << count << " messages to " << argv[1] << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "capture failed: " << e.what() << "\n";
    return 1;
  }
}
