#include "app/voice/speaker.h"

#include <utility>

namespace paperloom_lib::voice::session {

std::expected<SpeakerStream, std::string> open_speaker(const std::string& device,
                                                      std::shared_ptr<mixer::MixerShared> shared) {
  // The mixer is made on the speaker's thread once the rate is known, before the
  // stream starts; its rings' session ends are written there and read here only
  // after open_output has returned.
  mixer::SessionRings rings;
  auto stream = audio_io::open_output(device, [&rings, shared = std::move(shared)](std::uint32_t rate) {
    return std::make_unique<mixer::Mixer>(shared, rate, rings);
  });
  if (!stream) return std::unexpected(stream.error());
  return SpeakerStream{std::move(*stream), std::move(rings)};
}

OutputParts attach_output(mixer::SpeechSlot& slot, SpeakerStream speaker) {
  // The session keeps a producer of a ring nobody reads, so it can never write
  // speech itself: that goes through the slot.
  auto [placeholder, unread] = ring::make_ring<mixer::MixerItem>(1);
  (void)unread;
  ring::Producer<mixer::MixerItem> real = std::exchange(speaker.rings.chunks, std::move(placeholder));
  const std::uint32_t rate = speaker.stream.sample_rate;
  {
    std::lock_guard g(slot.mu);
    slot.chunks = std::move(real);
    slot.rate = rate;
  }
  resample::StreamResampler far_end(rate, 16000);
  return OutputParts{std::move(speaker.stream), std::move(speaker.rings), std::move(far_end)};
}

}  // namespace paperloom_lib::voice::session
