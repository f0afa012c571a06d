// The registrars an engine hands to the plug-ins a host registers.
#include "quillmarsh/engine/plugin_registrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;

class NullMessenger final : public BinaryMessenger {
 public:
  void send(const std::string&, ByteBuffer, BinaryReply) override {}
  void setMessageHandler(const std::string&, BinaryMessageHandler) override {}
};

TEST(PluginRegistry, KeepsOneRegistrarPerNameInTheOrderAskedFor) {
  NullMessenger messenger;
  PluginRegistry registry(messenger);
  EXPECT_TRUE(registry.names().empty());

  PluginRegistrar& audio = registry.registrarForPlugin("audio_playback");
  PluginRegistrar& screen = registry.registrarForPlugin("screen");
  EXPECT_EQ(audio.name(), "audio_playback");
  EXPECT_EQ(screen.name(), "screen");
  EXPECT_EQ(&audio.messenger(), &messenger);
  EXPECT_EQ(&screen.messenger(), &messenger);

  // Asked again, a name gets the same registrar and keeps its place.
  EXPECT_EQ(&registry.registrarForPlugin("audio_playback"), &audio);
  registry.registrarForPlugin("connectivity");
  EXPECT_THAT(registry.names(), ElementsAre("audio_playback", "screen", "connectivity"));
  // Names are compared whole, byte for byte.
  EXPECT_NE(&registry.registrarForPlugin("Screen"), &screen);
  EXPECT_NE(&registry.registrarForPlugin("scree"), &screen);
  EXPECT_EQ(registry.names().size(), 5u);
}

}  // namespace
}  // namespace quillmarsh
