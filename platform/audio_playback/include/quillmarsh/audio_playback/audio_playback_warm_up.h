#pragma once
// What a first play would otherwise wait for, done ahead of it in the background: GStreamer's
// start (its plug-in registry, read from the user's cache or scanned afresh when the cache holds
// none), the plug-ins playbin loads to decode a WAV file and play it, and the audio output's
// first connection to the sound server. A short silent WAV is fed to a muted playbin, which is
// brought to PAUSED (prerolled: the output is open, nothing is heard) and then to rest.
//
//   warmUpAudioPlayback();                       // returns at once; the work runs on a thread
//   const bool warm = co_await qCoro(warmUpAudioPlayback());  // the same run, awaited
//
// It runs once per process: a later call returns the first call's future. It touches nothing but
// GStreamer and its own pipeline, so it needs no loop and calls nothing back. A warm-up that
// fails (no audio output here) changes nothing: the first play sets itself up as it would have,
// and reports its own failure. Call it from the loop's thread.

#include <QFuture>

namespace quillmarsh {

// True once the pipeline prerolled into the audio output; false when it could not.
QFuture<bool> warmUpAudioPlayback();

}  // namespace quillmarsh
