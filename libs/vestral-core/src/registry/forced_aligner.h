#pragma once
// A forced aligner as the precise timeline holds it: one installed pack's network, built when
// opened, placing a transcript's words on 16 kHz mono audio. The composition root binds each
// aligner architecture's factory into the auxiliary table.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "decoding/alignment_words.h"
#include "packs/runtime_source.h"

namespace vestral::registry {

struct ForcedAlignmentFailure {
    bool request_refused = false;  // the words, language or audio cannot be aligned: the caller's fault
    std::string message;
};

class ForcedAligner {
public:
    virtual ~ForcedAligner() = default;
    // One place per word (none for a word with nothing to time), in seconds from the samples' start.
    virtual std::expected<decoding::WordAlignment, ForcedAlignmentFailure> align(std::span<const decoding::AlignmentWord> words,
                                                                                 std::optional<std::string_view> language,
                                                                                 std::span<const float> samples) = 0;
};

using ForcedAlignerFactory = std::expected<std::shared_ptr<ForcedAligner>, std::string> (*)(const ggml_runtime::RuntimeSource& pack);

// The aligner of a pack of that auxiliary architecture; a failure names why it could not be built.
std::expected<std::shared_ptr<ForcedAligner>, std::string> open_forced_aligner(std::string_view architecture,
                                                                               const ggml_runtime::RuntimeSource& pack);
// Whether packs of the architecture are forced aligners this build can run.
bool runs_forced_aligner(std::string_view architecture);

}  // namespace vestral::registry
