// The composition root of the model families: binds the builtin descriptors of arch/ and the
// auxiliary table of registry/ to each family's entry points and lists the families' checkpoint
// importers. The only file outside the families that includes them.
#include <algorithm>

#include "arch/builtin_inventory.h"
#include "arch/tensor_roles.h"
#include "common/assert.h"
#include "common/file_io.h"
#include "models/cohere/checkpoint_config.h"
#include "models/cohere/checkpoint_import.h"
#include "models/cohere/executor.h"
#include "models/cohere/tensor_contract.h"
#include "models/firered_aed/executor/executor.h"
#include "models/firered_aed/import/checkpoint_import.h"
#include "models/firered_aed/import/runtime_contract.h"
#include "models/firered_llm/executor/executor.h"
#include "models/firered_llm/import/checkpoint_import.h"
#include "models/firered_llm/import/runtime_contract.h"
#include "models/firered_llm/import/tensor_roles.h"
#include "models/firered_llm/decoder/written_pack_check.h"
#include "models/firered_punc/runtime_contract.h"
#include "models/dolphin/executor/executor.h"
#include "models/dolphin/import/checkpoint_import.h"
#include "models/dolphin/import/pack_config.h"
#include "models/mimo_asr/executor/executor.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/mimo_asr/tokenizer/tokenizer.h"
#include "models/moonshine/checkpoint_import.h"
#include "models/moonshine/executor.h"
#include "models/moonshine/tensor_contract.h"
#include "models/moss_td/executor/executor.h"
#include "models/moss_td/import/checkpoint_import.h"
#include "models/moss_td/import/runtime_contract.h"
#include "models/qwen/checkpoint_config.h"
#include "models/qwen/checkpoint_import.h"
#include "models/qwen/executor.h"
#include "models/qwen/forced_aligner_pack.h"
#include "models/qwen/forced_aligner_runtime.h"
#include "models/qwen/pack_check.h"
#include "models/funasr_nano/executor/executor.h"
#include "models/funasr_nano/import/checkpoint_import.h"
#include "models/funasr_nano/import/runtime_contract.h"
#include "models/funasr_nano/tokenizer/written_pack_check.h"
#include "models/granite_speech/executor/executor.h"
#include "models/granite_speech/import/checkpoint_import.h"
#include "models/granite_speech/import/pack_contract.h"
#include "models/sensevoice/checkpoint_import.h"
#include "models/sensevoice/executor.h"
#include "models/sensevoice/runtime_contract.h"
#include "models/whisper/import/checkpoint_import.h"
#include "models/whisper/import/checkpoint_json.h"
#include "models/whisper/executor/executor.h"
#include "models/whisper/serve_batch/serve_batch_route.h"
#include "models/xasr_zipformer/executor/executor.h"
#include "models/xasr_zipformer/import/checkpoint_import.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "models/whisper/import/hparams.h"
#include "models/whisper/runtime/runtime_contract.h"
#include "models/parakeet/checkpoint_import.h"
#include "models/parakeet/pack_contract.h"
#include "models/parakeet_ctc/executor.h"
#include "models/parakeet_tdt/executor.h"
#include "models/wav2vec2_ctc/executor/executor.h"
#include "models/wav2vec2_ctc/import/checkpoint_import.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "models/diarizen_segmentation/executor/segmenter.h"
#include "models/diarizen_segmentation/import/checkpoint_import.h"
#include "models/pyannote_segmentation/executor/segmenter.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "models/cohere/frontend.h"
#include "models/firered_aed/executor/request_features.h"
#include "models/firered_llm/decoder/prompt_plan.h"
#include "models/mimo_asr/executor/decoder_state_plan.h"
#include "models/moonshine/geometry.h"
#include "models/qwen/frontend.h"
#include "models/funasr_nano/executor/request.h"
#include "models/granite_speech/frontend.h"
#include "models/sensevoice/frontend.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "models/redimnet/executor/embedder.h"
#include "models/redimnet/import/checkpoint_import.h"
#include "models/wespeaker_resnet/executor/embedder.h"
#include "models/wespeaker_resnet/import/checkpoint_import.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/checkpoint_importer.h"
#include "pack_import/local_source_import_error.h"
#include "registry/auxiliary_inventory.h"

namespace vestral {
namespace {

// One row of the binding table. Rows are filled by position, so the field order is part of the
// table's meaning and trailing fields that a row leaves out stay null. A null field is copied into
// the inventory like any other, which makes it a statement that the family supplies no such entry
// point.
struct FamilyBinding {
    std::string_view model_architecture;
    arch::ExecutorFactory executor_factory = nullptr;
    arch::RoleClassifier role_classifier = nullptr;
    arch::RuntimeContractCheck runtime_contract_check = nullptr;
    // Only the Whisper row sets this; the other rows pass nullptr to reach the field after it or
    // to end the row.
    void (*import_anchor)() = nullptr;
    arch::AudioMinimum audio_minimum = nullptr;
};

// A front end whose first frame needs the same samples whatever the pack.
template <std::uint64_t Samples>
std::expected<std::uint64_t, std::string> fixed_audio_minimum(const ggml_runtime::GgufMetadata&) {
    // The sample count is a template argument because the table holds plain function pointers,
    // which cannot carry a value. Each count thus gets a function of its own with the AudioMinimum
    // signature. The metadata is ignored and the error branch of the result is not used.
    return Samples;
}

// Whisper's serve-batch lanes sit above its executor.
registry::BuiltinExecutorPair new_whisper_executors() {
    // Joining the two calls here gives the table a function without arguments, as the
    // executor_factory field is called for every family, while the executor receives its
    // serve-batch slot from outside instead of reaching up for it.
    return models::whisper::new_whisper_executors(models::whisper::new_whisper_serve_batch_slot());
}

// The MiMo pack check proves the pack's tokenizer, which sits above the import.
std::optional<std::string> mimo_asr_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    // The check takes the tokenizer proof as a second argument, which the table's one-argument
    // signature has no room for. This wrapper supplies it, so the import code needs no dependency
    // on the tokenizer.
    return models::mimo_asr::check_mimo_asr_runtime_contract(pack, models::mimo_asr::prove_mimo_tokenizer);
}

// The text in front of each row is the key that bind_builtin_families looks up, so it must equal a
// model_architecture of the builtin inventory exactly; a row without a match stops the program at
// the assertion. A null role classifier (Qwen3-ASR, Parakeet, Cohere, Moonshine, SenseVoice) and a
// missing audio minimum (Whisper, Parakeet, X-ASR, MOSS) are both legal. For example, the
// parakeet-fastconformer-ctc row lists five values, so its sixth field, audio_minimum, falls back
// to null.
constexpr FamilyBinding kFamilies[] = {
    {"whisper-encoder-decoder", new_whisper_executors, models::whisper::whisper_tensor_role,
     models::whisper::whisper_runtime_contract_check, models::whisper::whisper_import_anchor},
    {"qwen3-asr-encoder-decoder", models::qwen::new_qwen3_asr_executors, nullptr, models::qwen::check_qwen3_asr_pack_contract, nullptr,
     models::qwen::qwen3_asr_audio_minimum},
    {"parakeet-fastconformer-ctc", models::parakeet_ctc::new_parakeet_ctc_executors, nullptr,
     models::parakeet::parakeet_ctc_runtime_contract_check, nullptr},
    {"parakeet-fastconformer-tdt", models::parakeet_tdt::new_parakeet_tdt_executors, nullptr,
     models::parakeet::parakeet_tdt_runtime_contract_check, nullptr},
    {"cohere-transcribe-conformer-transformer", models::cohere::new_cohere_executors, nullptr, models::cohere::cohere_runtime_contract_check, nullptr,
     models::cohere::cohere_audio_minimum},
    {"moonshine-encoder-decoder", models::moonshine::new_moonshine_executors, nullptr, models::moonshine::moonshine_runtime_contract_check, nullptr,
     fixed_audio_minimum<models::moonshine::kMoonshineMinimumSamples>},
    {"sensevoice-sanm-ctc", models::sensevoice::new_sensevoice_executors, nullptr, models::sensevoice::check_sensevoice_pack_contract,
     nullptr, fixed_audio_minimum<models::sensevoice::kSenseVoiceMinimumSamples>},
    {"wav2vec2-ctc", models::wav2vec2_ctc::new_wav2vec2_ctc_executors, models::wav2vec2_ctc::classify_wav2vec2_tensor_role,
     models::wav2vec2_ctc::check_wav2vec2_ctc_runtime_contract, nullptr, fixed_audio_minimum<models::wav2vec2_ctc::kMinimumSamples>},
    {"firered-conformer-aed", models::firered_aed::new_firered_aed_executors, models::firered_aed::classify_encoder_decoder_tensor_role,
     models::firered_aed::firered_aed_runtime_contract_check, nullptr, fixed_audio_minimum<models::firered_aed::kFireRedAedMinimumSamples>},
    {"firered-llm-conformer-adapter-qwen2", models::firered_llm::new_firered_llm_executors, models::firered_llm::classify_firered_llm_tensor_name,
     models::firered_llm::check_firered_llm_runtime_contract, nullptr, models::firered_llm::firered_llm_audio_minimum},
    {"xasr-zipformer-transducer", models::xasr_zipformer::new_xasr_zipformer_executors, models::xasr_zipformer::xasr_tensor_role,
     models::xasr_zipformer::xasr_runtime_contract_check, nullptr},
    {"dolphin-ebranchformer-ctc-attention", models::dolphin::new_dolphin_executors, models::dolphin::dolphin_tensor_role, models::dolphin::dolphin_runtime_contract_check, nullptr,
     models::dolphin::dolphin_audio_minimum},
    {"mimo-asr", models::mimo_asr::new_mimo_asr_executors, arch::classify_mimo_tensor, mimo_asr_runtime_contract_check, nullptr,
     models::mimo_asr::mimo_asr_audio_minimum},
    {"funasr-nano-sanm-adapter-qwen3", models::funasr_nano::new_funasr_nano_executors, models::funasr_nano::classify_funasr_nano_tensor_role,
     models::funasr_nano::validate_funasr_nano_runtime_contract, nullptr, fixed_audio_minimum<models::funasr_nano::kFunasrNanoMinimumSamples>},
    {"moss-transcribe-diarize-whisper-qwen3", models::moss_td::new_moss_td_executors, models::moss_td::classify_moss_tensor_role, models::moss_td::validate_moss_td_runtime_contract, nullptr},
    {"granite-speech", models::granite_speech::new_granite_speech_executors, models::granite_speech::classify_granite_speech_tensor_name,
     models::granite_speech::granite_speech_runtime_contract_check, nullptr, fixed_audio_minimum<models::granite_speech::GRANITE_MINIMUM_SAMPLES>},
};

// The one importer here that uses the config path and text it is handed: the converter needs the
// model's language, and that is derived from the parsed config. The request arrives by value, so
// changing it does not touch the caller's copy.
std::expected<void, pack_import::LocalSourceImportError> import_whisper_checkpoint(const std::filesystem::path& config_path, std::string_view config,
                                                                                   pack_import::LocalSourceConverterRequest request) {
    auto parsed = models::whisper::parse_whisper_config_json(config);
    // The parser knows only the text, so the path is added here to let the error name the file.
    if (!parsed) return std::unexpected(pack_import::LocalSourceImportError::json(config_path, parsed.error()));
    // Whatever language the caller's request held is replaced, since the vocabulary size decides
    // it. This must happen before the conversion, which receives the changed request.
    request.model_language = models::whisper::whisper_vocab_is_multilingual(parsed->vocab_size) ? "multilingual" : "en";
    auto converted = models::whisper::convert_local_whisper_hf_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// The importer table stores a bare function pointer, so the wanted kind is fixed at compile time.
// The Ctc and Tdt instantiations compare the same classification against different kinds, so one
// config can never satisfy both Parakeet rows.
template <models::parakeet::ParakeetFolderKind Kind>
bool is_parakeet_folder(std::string_view config) {
    return models::parakeet::parakeet_folder_kind(config) == Kind;
}

// Takes the converter itself as a template argument, which gives each Parakeet variant its own
// function with the importer signature and no captured state. The path and config text go unnamed
// because the converter works from the request alone.
template <auto Convert>
std::expected<void, pack_import::LocalSourceImportError> import_parakeet_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                    pack_import::LocalSourceConverterRequest request) {
    // The converter's success value is dropped: an importer reports only success or an error, and
    // the error is passed on unchanged.
    auto converted = Convert(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// This and the similar wrappers below exist to fit a family's converter to the importer table's
// signature. The converter's own success type ends here, which lets families with different result
// types share one table.
std::expected<void, pack_import::LocalSourceImportError> import_sensevoice_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                      pack_import::LocalSourceConverterRequest request) {
    auto converted = models::sensevoice::convert_local_sensevoice_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_cohere_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                  pack_import::LocalSourceConverterRequest request) {
    auto converted = models::cohere::convert_local_cohere_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_moonshine_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                     pack_import::LocalSourceConverterRequest request) {
    auto converted = models::moonshine::convert_local_moonshine_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_wav2vec2_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                    pack_import::LocalSourceConverterRequest request) {
    auto converted = models::wav2vec2_ctc::convert_local_wav2vec2_ctc_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_firered_aed_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                       pack_import::LocalSourceConverterRequest request) {
    auto converted = models::firered_aed::convert_local_firered_aed_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_xasr_zipformer_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                          pack_import::LocalSourceConverterRequest request) {
    auto converted = models::xasr_zipformer::convert_local_xasr_zipformer_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// Unlike the wrappers that forward the request whole, this one reads the folder first, because the
// converter wants the checkpoint, the units and the scheme as separate inputs.
std::expected<void, pack_import::LocalSourceImportError> import_dolphin_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                   pack_import::LocalSourceConverterRequest request) {
    // A folder that cannot be read ends the import with the reader's own error, before the
    // converter is given an output path.
    auto folder = models::dolphin::read_dolphin_checkpoint_folder(request.source_root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The view points into request.variant and copies nothing. It stays valid because request is
    // this function's own parameter and lives until the return.
    const std::optional<std::string_view> variant = request.variant ? std::optional<std::string_view>(*request.variant) : std::nullopt;
    // The braces fill the converter's argument by position: checkpoint, units, output path, source
    // name, scheme, quantization. A change of field order in that type has to be followed here, as
    // fields of like type would swap without a compile error.
    auto converted = models::dolphin::convert_local_dolphin_wenet_source_to_runtime_pack(
        {folder->checkpoint, folder->units, request.output_path, pack_import::format_import_source_name(request.package_id, variant), folder->scheme,
         request.quantization});
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// The folder's config.json as the import reads it: a regular file of bounded size (a pipe or a
// link to a device would block or never end), or nothing.
std::string folder_config(const std::filesystem::path& folder) {
    // A failed read is not reported. The folder tests below get empty text instead, the same as
    // for an empty file, and leave the verdict to the family's config predicate, so probing a
    // folder of another kind is no error.
    auto bytes = read_file(folder / "config.json");
    return bytes ? std::move(*bytes) : std::string();
}

// A config.json naming a wav2vec2, HuBERT or data2vec-audio model, and the vocabulary beside it.
bool is_wav2vec2_folder(const std::filesystem::path& folder) {
    // The error_code overload turns a missing or unreachable path into false instead of an
    // exception. The code itself is not looked at, since either way the folder is simply not a
    // match.
    std::error_code ec;
    // The cheap test comes first: config.json is read only when a vocabulary lies beside it. A
    // matching config without vocab.json is therefore turned down here and not later, in the
    // middle of an import.
    if (!std::filesystem::is_regular_file(folder / "vocab.json", ec)) return false;
    return models::wav2vec2_ctc::is_wav2vec2_checkpoint_config(folder_config(folder));
}

// A config.json with a thinker_config record, and the vocabulary the import reads.
bool is_qwen3_asr_folder(const std::filesystem::path& folder) {
    // As for wav2vec2, filesystem errors count as no match. Both tests ask for the same
    // vocab.json, so that file alone does not tell the two families apart; the config predicate on
    // the last line does.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "vocab.json", ec)) return false;
    return models::qwen::is_qwen3_asr_config(folder_config(folder));
}

std::expected<void, pack_import::LocalSourceImportError> import_qwen3_asr_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                     pack_import::LocalSourceConverterRequest request) {
    // Set without looking at the folder, in place of any language in the caller's request. Only
    // this function's copy of the request changes.
    request.model_language = "multilingual";
    auto converted = models::qwen::convert_local_qwen_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// Probe and import call the same finder, so they agree on what counts as a FireRed LLM folder. The
// paths found here are thrown away, because a probe can answer only yes or no.
bool is_firered_llm_folder(const std::filesystem::path& folder) { return models::firered_llm::find_firered_llm_folder_inputs(folder).has_value(); }

// The folder's own layout names the converter's three inputs.
std::expected<void, pack_import::LocalSourceImportError> import_firered_llm_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                       pack_import::LocalSourceConverterRequest request) {
    // Searched again because the table's signature has no way to hand over what the probe found.
    auto inputs = models::firered_llm::find_firered_llm_folder_inputs(request.source_root);
    // A folder that passed the probe gets here only if its content changed in between, or if the
    // importer was called without the probe. Either way it is refused before inputs is
    // dereferenced.
    if (!inputs) return pack_import::import_refusal("firered-llm checkpoint folder lost its layout");
    // Borrowed from the request in the same way as in the Dolphin import; the source name is
    // formatted from it within this call.
    const std::optional<std::string_view> variant = request.variant ? std::optional<std::string_view>(*request.variant) : std::nullopt;
    // Filled by position again: the source root, the merged Qwen2 weights and the Qwen2 folder
    // come first, then output path, source name and quantization. The first three name different
    // inputs, so their order matters.
    auto converted = models::firered_llm::convert_local_firered_llm_source_to_runtime_pack(
        {request.source_root, inputs->merged_qwen2_weights, inputs->qwen2_folder, request.output_path,
         pack_import::format_import_source_name(request.package_id, variant), request.quantization},
        models::firered_llm::check_firered_llm_written_tokenizer);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_funasr_nano_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                       pack_import::LocalSourceConverterRequest request) {
    // The tokenizer check is handed in as a function, as for FireRed LLM. The converter can call
    // it without its own include of the tokenizer code, and this file is where the two meet.
    auto converted = models::funasr_nano::convert_local_funasr_nano_source_to_runtime_pack(request, models::funasr_nano::check_funasr_nano_written_tokenizer);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_moss_td_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                   pack_import::LocalSourceConverterRequest request) {
    // Fixed for this family, as for Qwen3-ASR, and written before the converter sees the request.
    request.model_language = "multilingual";
    auto converted = models::moss_td::convert_local_moss_transcribe_diarize_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

std::expected<void, pack_import::LocalSourceImportError> import_granite_speech_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                          pack_import::LocalSourceConverterRequest request) {
    // The request goes through as the caller built it, model_language included; unlike the
    // Whisper, Qwen3-ASR and MOSS imports, nothing is overridden here.
    auto converted = models::granite_speech::convert_local_granite_speech_source_to_runtime_pack(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// A speaker network's checkpoint converted to its pack.
template <auto convert>
std::expected<void, pack_import::LocalSourceImportError> import_speaker_checkpoint(const std::filesystem::path&, std::string_view,
                                                                                   pack_import::LocalSourceConverterRequest request) {
    // One template serves the WeSpeaker, pyannote, ReDimNet and DiariZen converters, each as its
    // own instantiation. It compiles only for a converter that accepts the request as it is and
    // whose error is a LocalSourceImportError or converts to one.
    auto converted = convert(request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return {};
}

// Each row holds a name, the import function, then a test on the config text and a test on the
// folder. No row sets both tests: a nullptr in third place skips the config test for families that
// are recognised by their files, and a row that ends after the config test leaves the folder test
// at its default. Whisper's row sets neither, so nothing in this table tells how a Whisper folder
// is recognised. A new row must keep the two tests in their places; they differ in parameter type,
// so a swap does not go unnoticed by the compiler.
constexpr pack_import::CheckpointImporter kImporters[] = {
    {"whisper", import_whisper_checkpoint},
    {"granite_speech", import_granite_speech_checkpoint, nullptr, models::granite_speech::is_granite_speech_checkpoint_folder},
    {"parakeet-ctc", import_parakeet_checkpoint<models::parakeet::convert_local_parakeet_ctc_source_to_runtime_pack>,
     is_parakeet_folder<models::parakeet::ParakeetFolderKind::Ctc>},
    {"parakeet-tdt", import_parakeet_checkpoint<models::parakeet::convert_local_parakeet_tdt_source_to_runtime_pack>,
     is_parakeet_folder<models::parakeet::ParakeetFolderKind::Tdt>},
    {"sensevoice", import_sensevoice_checkpoint, nullptr, models::sensevoice::is_sensevoice_checkpoint_folder},
    {"cohere-transcribe", import_cohere_checkpoint, models::cohere::is_cohere_checkpoint_config},
    {"qwen3-asr", import_qwen3_asr_checkpoint, nullptr, is_qwen3_asr_folder},
    {"moonshine", import_moonshine_checkpoint, models::moonshine::is_moonshine_checkpoint_config},
    {"wav2vec2-ctc", import_wav2vec2_checkpoint, nullptr, is_wav2vec2_folder},
    {"firered-aed", import_firered_aed_checkpoint, nullptr, models::firered_aed::is_firered_aed_checkpoint_folder},
    {"xasr-zipformer", import_xasr_zipformer_checkpoint, models::xasr_zipformer::is_xasr_checkpoint_config},
    {"dolphin", import_dolphin_checkpoint, nullptr, models::dolphin::is_dolphin_checkpoint_folder},
    {"funasr-nano", import_funasr_nano_checkpoint, nullptr, models::funasr_nano::is_funasr_nano_checkpoint_folder},
    {"moss-transcribe-diarize", import_moss_td_checkpoint, models::moss_td::is_moss_td_checkpoint_config},
    {"firered-llm", import_firered_llm_checkpoint, nullptr, is_firered_llm_folder},
    {"wespeaker-resnet", import_speaker_checkpoint<models::wespeaker_resnet::convert_local_wespeaker_source_to_pack>, nullptr, models::wespeaker_resnet::is_wespeaker_checkpoint_folder},
    {"pyannote-segmentation", import_speaker_checkpoint<models::pyannote_segmentation::convert_local_pyannote_source_to_pack>, nullptr, models::pyannote_segmentation::is_pyannote_checkpoint_folder},
    {"redimnet2", import_speaker_checkpoint<models::redimnet::convert_local_redimnet_source_to_pack>, nullptr, models::redimnet::is_redimnet_checkpoint_folder},
    {"diarizen-segmentation", import_speaker_checkpoint<models::diarizen_segmentation::convert_local_diarizen_source_to_pack>, nullptr, models::diarizen_segmentation::is_diarizen_checkpoint_folder},
};

}  // namespace

// Writes the entry points into the caller's inventory in place. Each table row overwrites all five
// fields, nulls included, so binding the same inventory twice gives the same result. Inventory
// rows that no family names are left as they were.
void arch::bind_builtin_families(std::span<BuiltinArchitectureDescriptor> inventory) {
    for (const auto& family : kFamilies) {
        // A linear search by the model_architecture member that yields the first match; with
        // duplicate names, only the first row would be bound.
        auto d = std::ranges::find(inventory, family.model_architecture, &BuiltinArchitectureDescriptor::model_architecture);
        // Must stand before the assignments, since they write through the iterator and end()
        // points at no element.
        VESTRAL_ASSERT(d != inventory.end(), "a bound family names a builtin architecture");
        d->executor_factory = family.executor_factory;
        // The classifier sits inside the quantization floor record, so only that one member is
        // replaced and the rest of the floor stays as the inventory set it.
        d->quantization_floor.role_classifier = family.role_classifier;
        d->runtime_contract_check = family.runtime_contract_check;
        d->pack_import.anchor = family.import_anchor;
        d->audio_minimum = family.audio_minimum;
    }
}

// Binds the auxiliary models one by one and not from a table, because each fills a different set
// of fields. Only the fields named here are written; the others keep the values of the inventory.
// All six names have to be present, so a shortened inventory fails at the first one missing.
void registry::bind_auxiliary_families(std::span<AuxiliaryArchitectureDescriptor> inventory) {
    auto aligner = std::ranges::find(inventory, std::string_view("qwen3-forced-aligner"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(aligner != inventory.end(), "the forced aligner is an auxiliary architecture");
    // The aligner is the only auxiliary model here that sets three hooks: a check of the pack, a
    // tensor classifier for the quantization floor and the factory that opens it.
    aligner->pack_contract_check = models::qwen::validate_forced_aligner_pack;
    aligner->quantization_floor.role_classifier = models::qwen::forced_aligner_tensor_class;
    aligner->aligner_factory = models::qwen::open_qwen3_forced_aligner;
    auto punctuation = std::ranges::find(inventory, std::string_view("firered-punc"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(punctuation != inventory.end(), "the punctuation model is an auxiliary architecture");
    // Punctuation gets a pack check and no factory, so a descriptor bound here cannot be taken as
    // proof that the model can be opened through it.
    punctuation->pack_contract_check = models::firered_punc::firered_punc_contract_check;
    auto wespeaker = std::ranges::find(inventory, std::string_view("wespeaker-resnet"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(wespeaker != inventory.end(), "the WeSpeaker embedder is an auxiliary architecture");
    // The two embedders, this one and ReDimNet2, bind only a factory; any pack check they have
    // comes from the inventory itself.
    wespeaker->embedder_factory = models::wespeaker_resnet::open_wespeaker_embedder;
    auto redimnet = std::ranges::find(inventory, std::string_view("redimnet2"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(redimnet != inventory.end(), "the ReDimNet2 embedder is an auxiliary architecture");
    redimnet->embedder_factory = models::redimnet::open_redimnet_embedder;
    auto pyannote = std::ranges::find(inventory, std::string_view("pyannote-segmentation"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(pyannote != inventory.end(), "the pyannote segmenter is an auxiliary architecture");
    // Segmenters go into segmenter_factory and not embedder_factory. The two fields are what
    // separates the speaker models by role.
    pyannote->segmenter_factory = models::pyannote_segmentation::open_pyannote_segmenter;
    // The architecture name differs from the importer's name for the same family, which is
    // diarizen-segmentation in kImporters. The two texts belong to different lookups and cannot be
    // exchanged.
    auto diarizen = std::ranges::find(inventory, std::string_view("diarizen-wavlm-conformer-segmentation"), &AuxiliaryArchitectureDescriptor::model_architecture);
    VESTRAL_ASSERT(diarizen != inventory.end(), "the DiariZen segmenter is an auxiliary architecture");
    diarizen->segmenter_factory = models::diarizen_segmentation::open_diarizen_segmenter;
}

// The two optionals answer two questions. An empty outer one means that the registry has no
// verdict on this pack; an outer one holding an empty inner one means that it was checked and no
// error was found; an inner text is the error. Callers must test the outer level first, or they
// would take an unchecked pack for one that passed.
std::optional<std::optional<std::string>> pack_import::check_auxiliary_pack_file(const ggml_runtime::GgufMetadata& metadata,
                                                                                 const ggml_runtime::GgufTensorIndex& index) {
    auto outcome = registry::check_auxiliary_pack(metadata, index);
    if (!outcome) return std::nullopt;
    return outcome->error;
}

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// needs no owner. This is the only way to the importer table from outside, as the array has
// internal linkage.
std::span<const pack_import::CheckpointImporter> pack_import::builtin_checkpoint_importers() { return kImporters; }

}  // namespace vestral
