/*
 * Renders decoder state counts as one-line text, the state's text being built from that of its two
 * axes.
 */
#include "serve_batch/decoder_state.h"

#include <fmt/format.h>

namespace vestral::serve_batch {

std::string debug_string(const Seq2SeqStateAxis& axis) {
    // Doubled braces print as single ones, giving for example "Seq2SeqStateAxis {
    // logical_positions: 3, ... }".
    return fmt::format("Seq2SeqStateAxis {{ logical_positions: {}, resident_positions: {}, hard_position_cap: {} }}",
                       axis.logical_positions, axis.resident_positions, axis.hard_position_cap);
}

std::string debug_string(const Seq2SeqDecoderState& state) {
    return fmt::format("Seq2SeqDecoderState {{ self_attention: {}, cross_attention: {} }}", debug_string(state.self_attention),
                       debug_string(state.cross_attention));
}

}  // namespace vestral::serve_batch
