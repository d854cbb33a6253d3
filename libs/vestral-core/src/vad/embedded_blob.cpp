#include "vad/embedded_blob.h"

// The build names the blob file in VESTRAL_STREAM_VAD_BLOB_FILE and rebuilds this file when it changes.
asm("# stream-vad blob " VESTRAL_STREAM_VAD_BLOB_STAMP "\n"
    ".pushsection .rodata.vestral_stream_vad_blob, \"a\"\n"
    ".balign 16\n"
    "vestral_stream_vad_blob_begin:\n"
    ".incbin \"" VESTRAL_STREAM_VAD_BLOB_FILE "\"\n"
    "vestral_stream_vad_blob_end:\n"
    ".popsection\n");

extern "C" const uint8_t vestral_stream_vad_blob_begin[];
extern "C" const uint8_t vestral_stream_vad_blob_end[];

namespace vestral::vad {

std::span<const uint8_t> embedded_stream_vad_blob() {
    return {vestral_stream_vad_blob_begin, vestral_stream_vad_blob_end};
}

}  // namespace vestral::vad
