#pragma once

// A voice session's speaker: the output stream with its mixer, and how it is
// connected to the session. The session loop never writes speech itself: the
// chunk ring's producer goes into the speech slot, where the synthesis thread
// finds it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/voice/audio_io.h"
#include "app/voice/mixer.h"
#include "app/voice/resample.h"

namespace paperloom_lib::voice::session {

// An open speaker stream whose playback callback runs a `Mixer` over the
// session's `MixerShared`, with the session's ends of the mixer's rings.
struct SpeakerStream {
  audio_io::OutputStream stream;
  mixer::SessionRings rings;
};

// Opens the named speaker (unknown or empty names: "default") on the thread
// "voice-out"; returns once it plays or has failed.
std::expected<SpeakerStream, std::string> open_speaker(const std::string& device,
                                                      std::shared_ptr<mixer::MixerShared> shared);

// The session's output side: the stream with a placeholder in place of the
// chunk producer (which went into the speech slot), and the far end's
// resampler from the output rate to 16 kHz.
struct OutputParts {
  audio_io::OutputStream stream;
  mixer::SessionRings rings;
  resample::StreamResampler far_end_resampler;
};

// Moves the speaker's chunk producer and rate into `slot` (dropping the previous
// speaker's) and gives the rest to the session.
OutputParts attach_output(mixer::SpeechSlot& slot, SpeakerStream speaker);

}  // namespace paperloom_lib::voice::session
