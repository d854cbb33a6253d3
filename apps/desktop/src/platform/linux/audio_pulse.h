#pragma once
// The audio host on PulseAudio (also served by PipeWire's PulseAudio server): the microphone is
// a source that is not a monitor, system audio the monitor of the default sink, which the server
// converts to 16 kHz mono PCM16.
#include <functional>
#include <memory>

#include "platform/audio_host.h"

namespace vestral::platform {

// Called on the capture thread with a record stream that is ready but has no owner yet, and a
// probe of whether it has failed since; a seam for tests.
using PulseStreamReadyHook = std::function<void(const std::function<bool()>& failed)>;

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseStreamReadyHook stream_ready = {});

}  // namespace vestral::platform
