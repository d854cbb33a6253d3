#pragma once
// The audio host on PulseAudio (also served by PipeWire's PulseAudio server): the microphone is
// a source that is not a monitor, system audio the monitor of the default sink, which the server
// converts to 16 kHz mono PCM16.
#include <memory>

#include "platform/audio_host.h"

namespace vestral::platform {

std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace vestral::platform
