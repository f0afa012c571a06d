// The voice service's conference bridge legs on real calls against the scripted peer.
#include "corvane_voice_service_test_support.h"

namespace quillmarsh::test {
namespace {}  // namespace
}  // namespace quillmarsh::test
