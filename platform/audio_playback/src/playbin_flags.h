#pragma once
// The "flags" every player of this library gives playbin: audio only, with its own volume element.

#include <gst/gst.h>

namespace quillmarsh::playbin {

inline constexpr guint kPlayFlagAudio = 1u << 1;
inline constexpr guint kPlayFlagSoftVolume = 1u << 4;

}  // namespace quillmarsh::playbin
