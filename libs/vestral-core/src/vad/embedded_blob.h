#pragma once
// The Stream-VAD weights blob the build compiled into read-only data.
#include <cstdint>
#include <span>

namespace vestral::vad {

std::span<const uint8_t> embedded_stream_vad_blob();

}  // namespace vestral::vad
