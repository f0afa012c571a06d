// The sip_parse tool as a user runs it: a file or standard input in, JSON and an exit code out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef SIP_PARSE_TOOL
#error "SIP_PARSE_TOOL must name the sip_parse executable"
#endif

namespace {

using Json = nlohmann::ordered_json;

// A code of -1 means the tool could not be started or did not exit normally, so it can't be
// confused with the exit codes 0, 1 and 2 the tests expect.
struct ToolRun {
  int code = -1;
  std::string out;
};

// The command line goes through the shell, so the arguments may contain a redirection such as "- <
// file". Standard error is discarded and `out` holds standard output alone.
ToolRun run(const std::string& arguments) {
  ToolRun result;
  const std::string command = std::string(SIP_PARSE_TOOL) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  // Reads to the end before pclose, so the tool can't block on a full pipe while it is being
  // waited for.
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), got);
  const int status = pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class SipParseToolTest : public ::testing::Test {
 protected:
  // Writes m0.sip, m1.sip and so on, in binary so that the line endings stay as given. The
  // temporary stream is closed at the end of its statement, before the path is handed to the tool.
  std::string file(const std::string& text) {
    auto path = dir / "m";
    path += std::to_string(count++) + ".sip";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The process id in the name keeps test processes running side by side out of each other's
  // directory, which TearDown removes whole.
  std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("sip_parse_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  int count = 0;
};

const char* kRegister401 =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921;rport=50412\r\n"
    "From: <sip:alice@pbx.example.com>;tag=ek2qizqzg8\r\n"
    "To: <sip:alice@pbx.example.com>;tag=6e1a2b\r\n"
    "Call-ID: 215tlfkejc0hvv2j4r7n\r\n"
    "CSeq: 6636 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"ayDymmsg8W7I\", qop=\"auth\"\r\n"
    "Expires: 600\r\n"
    "Server: kamailio (5.6)\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

TEST_F(SipParseToolTest, AcceptedMessagePrintsStartLineAndParsedHeaders) {
  const ToolRun result = run(file(kRegister401));
  ASSERT_EQ(result.code, 0) << result.out;
  const Json json = Json::parse(result.out);
  EXPECT_EQ(json["accepted"], true);
  EXPECT_EQ(json["kind"], "response");
  EXPECT_EQ(json["start_line"]["status_code"], 401);
  EXPECT_EQ(json["start_line"]["reason_phrase"], "Unauthorized");
  const Json& headers = json["headers"];
  // The headers come out in the order of the text, so the indexes below are positions in
  // kRegister401, from Via at 0 to Content-Length at 8.
  ASSERT_EQ(headers.size(), 9u);
  EXPECT_EQ(headers[0]["name"], "Via");
  EXPECT_EQ(headers[0]["parsed"]["branch"], "z9hG4bK5810921");
  EXPECT_EQ(headers[1]["parsed"]["params"]["tag"], "ek2qizqzg8");
  EXPECT_EQ(headers[5]["name"], "WWW-Authenticate");
  EXPECT_EQ(headers[5]["parsed"]["realm"], "pbx.example.com");
  EXPECT_EQ(headers[6]["name"], "Expires");
  EXPECT_EQ(headers[6]["parsed"], 600);
  EXPECT_EQ(headers[7]["name"], "Server");
  // A header without a parsed form has no "parsed" member at all, rather than a null one.
  EXPECT_FALSE(headers[7].contains("parsed"));
}

TEST_F(SipParseToolTest, StandardInputAndBareLineFeeds) {
  std::string lf = kRegister401;
  // Leaves bare line feeds, which the --lf option is there to accept; "-" selects standard input.
  std::erase(lf, '\r');
  const ToolRun result = run("--lf - < " + file(lf));
  ASSERT_EQ(result.code, 0) << result.out;
  EXPECT_EQ(Json::parse(result.out)["headers"][3]["raw"], "215tlfkejc0hvv2j4r7n");
}

TEST_F(SipParseToolTest, RefusedMessageExitsOneWithTheLogLine) {
  const ToolRun result = run(file("SIP/2.0 200 OK\r\nFrom: nobody\r\n\r\n"));
  EXPECT_EQ(result.code, 1);
  // A refused message still yields a JSON document; the refusal shows in the exit code and in
  // "accepted".
  const Json json = Json::parse(result.out);
  EXPECT_EQ(json["accepted"], false);
  EXPECT_EQ(json["log"].back(), "error: parseMessage() |error parsing header \"From\"");
}

TEST_F(SipParseToolTest, UsageErrors) {
  // Code 2 covers no argument, one too many and a file that does not exist, and stays distinct
  // from the 1 of a refused message.
  EXPECT_EQ(run("").code, 2);
  EXPECT_EQ(run("a b").code, 2);
  EXPECT_EQ(run((dir / "missing").string()).code, 2);
}

}  // namespace
