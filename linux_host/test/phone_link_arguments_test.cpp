#include "phone_link_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::host {
namespace {

TEST(ExtractPhoneLinkFromArguments, FollowsTheLinkRules) {
  const std::string longest = "tel:" + std::string(2044, '1');
  struct Case {
    std::vector<std::string> arguments;
    bool wellFormed;
    std::string link;
  } cases[] = {
      {{}, true, ""},
      {{"--phone-link"}, false, ""},         // the switch alone
      {{"--phone-link", "   "}, false, ""},  // followed only by blanks
      {{"--phone-link", "tel:100"}, true, "tel:100"},
      {{"--phone-link", "\"tel:100\""}, true, "tel:100"},
      {{"--phone-link", "\ttel:100"}, true, "tel:100"},
      {{"--phone-link=tel:100"}, true, "tel:100"},
      {{"--phone-link", "sip:100"}, true, "sip:100"},  // any scheme behind the switch
      {{"--phone-link", "\"\""}, false, ""},
      {{"--phone-link", "\"tel:1"}, false, ""},
      {{"\"tel:1"}, true, ""},  // unclosed quote without the switch: a normal start
      {{"\"\""}, true, ""},
      {{"\"tel:123\""}, true, "tel:123"},
      {{"TEL:123"}, true, "TEL:123"},  // the link keeps its case
      {{"callto:alice"}, true, "callto:alice"},
      {{"tel:123 second"}, false, ""},  // one argument holding a blank
      {{"tel:1\n2"}, false, ""},
      {{"--phone-linkx", "tel:1"}, true, "tel:1"},  // not the switch; the bare link counts
      {{"--phone-linkx tel:1"}, true, ""},
      {{"hello"}, true, ""},
      {{"/home/ada/notes.txt"}, true, ""},
      {{"--screenshot", "/tmp/a.png"}, true, ""},
      {{"--phone-link", longest}, true, longest},
      {{"--phone-link", longest + "1"}, false, ""},
      {{longest + "1"}, false, ""},
      {{"tel:1", "tel:2"}, true, "tel:1"},  // at most one link
  };
  for (const Case& c : cases) {
    std::string link = "left over";
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(ExtractPhoneLinkFromArguments(c.arguments, link), c.wellFormed) << shown;
    EXPECT_EQ(link, c.link) << shown;
  }
}

}  // namespace
}  // namespace quillmarsh::host
