/*
 * Describes the checkpoint configuration as plain structs, each with a constexpr record that binds
 * JSON keys to its members. The encoder keys are listed once in a template that both variants
 * instantiate, and the TDT encoder adds its own key to that list. The importer first parses into
 * these structs and checks ranges and relations between values afterwards, so a parsed record is
 * not yet a valid configuration.
 */
#pragma once
// The config.json records of Parakeet checkpoint folders, CTC and TDT.
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::models::parakeet {

// The encoder keys both variants read, in this order; `C` is the record that takes them.
template <class C, class... Extra>
constexpr auto parakeet_encoder_record(std::string_view name, Extra... extra) {
    // A key added here is read for both variants; one that belongs to a single variant goes in
    // through `extra`, which is appended last.
    return json::record(name, json::lenient, json::field("hidden_size", &C::hidden_size), json::field("num_hidden_layers", &C::num_hidden_layers),
                        json::field("num_attention_heads", &C::num_attention_heads), json::field("intermediate_size", &C::intermediate_size),
                        json::field("conv_kernel_size", &C::conv_kernel_size), json::field("num_mel_bins", &C::num_mel_bins),
                        json::field("subsampling_factor", &C::subsampling_factor),
                        json::field("subsampling_conv_channels", &C::subsampling_conv_channels), extra...);
}

struct ParakeetEncoderConfigJson {
    // The counts are held as 64-bit values and narrowed on import, so a number too large for the
    // pack is refused with a message instead of being cut while parsing.
    std::uint64_t hidden_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t conv_kernel_size = 0;
    std::uint64_t num_mel_bins = 0;
    std::uint64_t subsampling_factor = 0;
    std::uint64_t subsampling_conv_channels = 0;
    static constexpr auto json_record = parakeet_encoder_record<ParakeetEncoderConfigJson>("ParakeetEncoderConfigJson");
};

// The CTC encoder's keys and `scale_input`.
struct ParakeetTdtEncoderConfigJson : ParakeetEncoderConfigJson {
    // Ends up in the pack as a u32 of 0 or 1.
    bool scale_input = false;
    static constexpr auto json_record = parakeet_encoder_record<ParakeetTdtEncoderConfigJson>(
        "ParakeetTdtEncoderConfigJson", json::field("scale_input", &ParakeetTdtEncoderConfigJson::scale_input));
};

struct ParakeetConfigJson {
    ParakeetEncoderConfigJson encoder_config;
    std::uint64_t vocab_size = 0;
    // The importer writes this id to the pack as the CTC blank.
    std::uint32_t pad_token_id = 0;
    static constexpr auto json_record =
        json::record("ParakeetConfigJson", json::lenient, json::field("encoder_config", &ParakeetConfigJson::encoder_config),
                     json::field("vocab_size", &ParakeetConfigJson::vocab_size), json::field("pad_token_id", &ParakeetConfigJson::pad_token_id));
};

struct ParakeetTdtConfigJson {
    ParakeetTdtEncoderConfigJson encoder_config;
    std::uint64_t vocab_size = 0;
    // The importer demands that this be vocab_size - 1, the last slot.
    std::uint32_t blank_token_id = 0;
    // Serves as the width of both the predictor and the joint network in the pack.
    std::uint64_t decoder_hidden_size = 0;
    std::uint64_t num_decoder_layers = 0;
    // Has to be 0, 1, 2 and so on without gaps for the import to go through; an empty list is
    // refused too.
    std::vector<std::uint32_t> durations;
    std::uint64_t max_symbols_per_step = 0;
    static constexpr auto json_record = json::record(
        "ParakeetTdtConfigJson", json::lenient, json::field("encoder_config", &ParakeetTdtConfigJson::encoder_config),
        json::field("vocab_size", &ParakeetTdtConfigJson::vocab_size), json::field("blank_token_id", &ParakeetTdtConfigJson::blank_token_id),
        json::field("decoder_hidden_size", &ParakeetTdtConfigJson::decoder_hidden_size),
        json::field("num_decoder_layers", &ParakeetTdtConfigJson::num_decoder_layers),
        json::field("durations", &ParakeetTdtConfigJson::durations),
        json::field("max_symbols_per_step", &ParakeetTdtConfigJson::max_symbols_per_step));
};

json::Result<ParakeetConfigJson> parse_parakeet_ctc_config_json(std::string_view text);
json::Result<ParakeetTdtConfigJson> parse_parakeet_tdt_config_json(std::string_view text);

// A folder's config.json is a Parakeet one when it carries `encoder_config`; TDT when it also
// carries `durations`.
enum class ParakeetFolderKind : std::uint8_t { None, Ctc, Tdt };
// Looks at which keys are present and not at their contents, so a folder can be recognised and its
// full parse still fail.
ParakeetFolderKind parakeet_folder_kind(std::string_view config_text);

}  // namespace vestral::models::parakeet
