/*
 * Pins the exact wording of the registry's error types and the names of its candidate failure
 * classes. An error is built from one of its nested cases, turned to text by to_string, and stored
 * beside the literal it has to equal; a loop then compares the pairs. Nothing here triggers a real
 * failure, so the tests cover the formatting and the order of the constructor arguments, not the
 * conditions that raise the errors. The rows share no state and may be added or moved freely.
 */
#include "registry/model_errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace vestral::registry {
namespace {

// Covers writing a pack, reading a GGUF container, the package contract and the scope of a served
// batch. The first row wraps a PackEnvelopeError in a PackWriteError and expects the inner
// sentence with nothing put before it, so the wrapper has to pass that text through unchanged. The
// two rows after it call the envelope error directly, which checks the same type without the
// wrapper.
TEST(ModelErrorText, PackingAndContainer) {
    using W = PackWriteError;
    using G = GgufContainerError;
    using C = PackageContractError;
    // The left string is the produced text and the right one the expected text. Arguments are
    // printed as given: the quotes around whisper and llama in the metadata conflict come from the
    // arguments themselves, while the route mismatch passes a and b bare and gets them back bare.
    // Where an error takes a wanted and a found value here, the wanted one comes first, so {"a",
    // "b"} reads "expected a, got b". The truncated window takes the parsed count before the
    // total, so {3, 9} reads "parsed 3 of 9", and the magic bytes are printed as decimal numbers.
    const std::vector<std::pair<std::string, std::string>> cases{
        {W{PackEnvelopeError{PackEnvelopeError::UnknownArchitecture{"x"}}}.to_string(),
         "unknown ASR architecture 'x' cannot produce an VSTR envelope"},
        {PackEnvelopeError{PackEnvelopeError::FamilyKeyOverride{"vestral.model.family"}}.to_string(),
         "family metadata must not override envelope-owned key 'vestral.model.family'"},
        {PackEnvelopeError{PackEnvelopeError::InheritedKeyConflict{"general.architecture", "\"whisper\"", "\"llama\""}}.to_string(),
         "inherited GGUF metadata key 'general.architecture' conflicts with the VSTR envelope: expected \"whisper\", got \"llama\""},
        {W{W::OutputExists{"/m/a.vstr"}}.to_string(), "VSTR output path already exists: /m/a.vstr"},
        {W{W::StagingPath{"/m/a.vstr"}}.to_string(), "could not construct VSTR staging path for '/m/a.vstr'"},
        {W{W::GgufWriter{"short write"}}.to_string(), "GGUF writer failed: short write"},
        {W{W::Verifier{"bad"}}.to_string(), "written VSTR pack failed its production verifier: bad"},
        {W{W::RouteMismatch{"a", "b"}}.to_string(), "verified VSTR route does not match its sealed envelope: expected a, got b"},
        {W{W::Expose{"/m/a.vstr", "denied"}}.to_string(), "could not expose verified VSTR pack '/m/a.vstr': denied"},
        {W{W::Persist{"/m/a.vstr", "EIO"}}.to_string(), "could not durably persist VSTR pack '/m/a.vstr': EIO"},
        {G{G::BadMagic{{103, 103, 117, 102}}}.to_string(), "not a GGUF container: bad magic bytes [103, 103, 117, 102]"},
        {G{G::UnsupportedVersion{4}}.to_string(), "unsupported GGUF version 4; this reader understands versions 2 and 3"},
        {G{G::InconsistentHeader{"n_tensors"}}.to_string(), "GGUF header is internally inconsistent: n_tensors"},
        {G{G::TruncatedWindow{3, 9}}.to_string(),
         "the byte window ends inside the GGUF header: parsed 3 of 9 tensor entries; widen the range and retry"},
        {C{C::InvalidSourcePath{"/p", "remote URL"}}.to_string(), "runtime source path '/p' is invalid: remote URL"},
        {C{C::InProcessContract{"/p", "no tensors"}}.to_string(), "in-process package contract failed for '/p': no tensors"},
        {C{C::SandboxedPreflight{"/p", "crashed"}}.to_string(), "sandboxed runtime preflight failed for '/p': crashed"},
        {C{C::PackContract{"/p", "missing"}}.to_string(), "runtime pack contract failed for '/p': missing"},
        {ServeBatchScopeError{2}.to_string(),
         "request at index 2 does not share the batch execution scope, broker, backend, and placement"},
    };
    // A mismatch does not end the loop, so one run reports all rows whose wording changed. The
    // failure message prints both texts, which is enough to find the row without an index. The
    // to_string calls have already run by this point, while the table was being built.
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

// Does the same for the errors of the model families. Similar cases are worded separately by
// family: a failed graph execution is reported by FireRed, Mimo and SenseVoice, with a different
// prefix each time, and Mimo has two error types whose prefixes tell the input-local part from the
// audio tokenizer. A change to one family's wording therefore should not be copied to another
// without changing its rows too.
TEST(ModelErrorText, Families) {
    // Neighbouring arguments often have the same type, so swapping them would still compile; the
    // rows use different values to make a swap visible. The order is not uniform. WeightSize{"w",
    // 3, 4} takes the found count first and prints "has 3 values, expected 4", but
    // AudioFormat{16000, 44100} takes the required rate first and prints 44100 as the one
    // received. The Granite spans put the resident length before the logical one, so {100, 120}
    // says that 100 does not cover 120.
    const std::vector<std::pair<std::string, std::string>> cases{
        {DolphinEncoderError{DolphinEncoderError::Shape{"d"}}.to_string(), "dolphin encoder shape error: d"},
        {DolphinEncoderError{DolphinEncoderError::MissingWeight{"w"}}.to_string(), "dolphin encoder missing weight tensor 'w'"},
        {DolphinEncoderError{DolphinEncoderError::WeightSize{"w", 3, 4}}.to_string(),
         "dolphin encoder weight 'w' has 3 values, expected 4"},
        {DolphinEncoderError{DolphinEncoderError::Backend{"enc/compute", "oom"}}.to_string(),
         "dolphin encoder GGML backend failed at enc/compute: oom"},
        {FireRedAedEncoderError{FireRedAedEncoderError::Weights{"e"}}.to_string(), "firered-aed encoder weights: e"},
        {FireRedAedEncoderError{FireRedAedEncoderError::NoInput{}}.to_string(),
         "firered-aed encoder requires at least one input frame"},
        {FireRedAedEncoderError{FireRedAedEncoderError::GraphConstruction{"s", "g"}}.to_string(),
         "firered-aed encoder graph construction failed at 's': g"},
        {FireRedAedEncoderError{FireRedAedEncoderError::GraphExecution{"d"}}.to_string(),
         "firered-aed encoder graph execution failed: d"},
        {FireRedAedEncoderError{FireRedAedEncoderError::Overflow{}}.to_string(), "firered-aed encoder shape overflowed"},
        {MimoInputLocalError{MimoInputLocalError::GraphConstruction{"s", "g"}}.to_string(),
         "mimo-asr input-local graph construction failed at 's': g"},
        {MimoInputLocalError{MimoInputLocalError::GraphExecution{"d"}}.to_string(), "mimo-asr input-local graph execution failed: d"},
        {MimoInputLocalError{MimoInputLocalError::ZeroCopyBinding{"w"}}.to_string(),
         "mimo-asr input-local weight 'w' could not be bound zero-copy from the runtime pack"},
        {MimoInputLocalError{MimoInputLocalError::TensorRead{"t", "e"}}.to_string(),
         "mimo-asr input-local could not read tensor 't': e"},
        {MimoInputLocalError{MimoInputLocalError::RvqGrouping{10, 8}}.to_string(),
         "mimo-asr input-local RVQ code count 10 is not a multiple of group_size 8"},
        {MimoInputLocalError{MimoInputLocalError::EmbeddingTables{7, 8}}.to_string(),
         "mimo-asr speech-embedding table count 7 does not match RVQ channel count 8"},
        {MimoInputLocalError{MimoInputLocalError::Overflow{}}.to_string(), "mimo-asr input-local shape overflowed"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::GraphConstruction{"s", "g"}}.to_string(),
         "mimo-asr audiotok encoder graph construction failed at 's': g"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::GraphExecution{"d"}}.to_string(),
         "mimo-asr audiotok encoder graph execution failed: d"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::ZeroCopyBinding{"w"}}.to_string(),
         "mimo-asr audiotok encoder 2-D weight 'w' could not be bound zero-copy from the runtime pack"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::TensorRead{"t", "e"}}.to_string(),
         "mimo-asr audiotok encoder could not read tensor 't': e"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::InputFeatures{"d"}}.to_string(),
         "mimo-asr audiotok encoder input mel features are invalid: d"},
        {MimoAudioTokenizerError{MimoAudioTokenizerError::Overflow{}}.to_string(), "mimo-asr audiotok encoder shape overflowed"},
        {SenseVoiceEncoderError{SenseVoiceEncoderError::GraphBuild{"s", "g"}}.to_string(),
         "sensevoice encoder graph build failed at 's': g"},
        {SenseVoiceEncoderError{SenseVoiceEncoderError::GraphExecution{"d"}}.to_string(),
         "sensevoice encoder graph execution failed: d"},
        {SenseVoiceEncoderError{SenseVoiceEncoderError::Shape{"d"}}.to_string(), "sensevoice encoder shape error: d"},
        {StreamVadError{StreamVadError::ModelUnavailable{"e"}}.to_string(), "firered Stream-VAD model is unavailable: e"},
        {StreamVadError{StreamVadError::AudioFormat{16000, 44100}}.to_string(),
         "firered Stream-VAD requires 16000 Hz mono audio, got 44100 Hz"},
        {StreamVadError{StreamVadError::Canceled{}}.to_string(), "firered Stream-VAD was canceled"},
        {StreamVadError{StreamVadError::DeviceGraph{"d"}}.to_string(), "firered Stream-VAD device graph failed: d"},
        {StreamVadError{StreamVadError::ExecutionPolicy{"d"}}.to_string(), "firered Stream-VAD execution policy failed: d"},
        {StreamVadError{StreamVadError::RealtimeRuntime{"d"}}.to_string(), "firered Stream-VAD realtime runtime failed: d"},
        {ParakeetTdtTensorContractError{ParakeetTdtTensorContractError::MissingTensor{"t"}}.to_string(),
         "parakeet-tdt runtime tensor contract is missing required tensor 't'"},
        {ParakeetTdtTensorContractError{ParakeetTdtTensorContractError::Shape{"t", "[1, 2]", "r"}}.to_string(),
         "parakeet-tdt runtime tensor 't' has shape [1, 2]: r"},
        {FireRedLlmTensorError{FireRedLlmTensorError::MissingTensor{"t"}}.to_string(), "firered-llm missing required GGUF tensor 't'"},
        {FireRedLlmTensorError{FireRedLlmTensorError::Shape{"t", "[3]", "r"}}.to_string(),
         "firered-llm GGUF tensor 't' has invalid shape [3]: r"},
        {FireRedLlmTensorError{FireRedLlmTensorError::Overflow{"d"}}.to_string(), "firered-llm runtime tensor geometry overflowed: d"},
        {GraniteDecoderStateError{GraniteDecoderStateError::NoPlannedState{}}.to_string(),
         "granite-speech request carries no planned persistent decoder state"},
        {GraniteDecoderStateError{GraniteDecoderStateError::Axis{"e"}}.to_string(), "granite-speech decoder state axis is invalid: e"},
        {GraniteDecoderStateError{GraniteDecoderStateError::EmptySpan{}}.to_string(),
         "granite-speech logical KV span must be positive"},
        {GraniteDecoderStateError{GraniteDecoderStateError::SpanTooShort{100, 120}}.to_string(),
         "granite-speech resident KV span 100 does not cover logical span 120"},
        {GraniteDecoderStateError{GraniteDecoderStateError::MeasuredMismatch{7, 9}}.to_string(),
         "granite-speech runtime measured 7 KV positions, but the planner proved 9"},
        {GraniteDecoderStateError{GraniteDecoderStateError::Overflow{}}.to_string(),
         "granite-speech prompt-plus-generation position arithmetic overflowed"},
        {GraniteDecoderStateError{GraniteDecoderStateError::OverCap{5000, 4096}}.to_string(),
         "granite-speech resident KV span 5000 exceeds decoder hard cap 4096"},
    };
    // Compares whole strings, so a changed quote, hyphen or space counts as a failure just as a
    // changed word does.
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

// Checks the spelling returned for four classes. Each check names its enumerator directly instead
// of casting from a number, so renumbering the enum leaves these checks valid, while renaming an
// output string breaks the one that expects it.
TEST(CandidateFailureClass, NamesInByteOrder) {
    EXPECT_EQ(candidate_failure_class_name(CandidateFailureClass::CapacityUnavailable), "CapacityUnavailable");
    EXPECT_EQ(candidate_failure_class_name(CandidateFailureClass::DeviceUnavailable), "DeviceUnavailable");
    // Shares its first word with DeviceUnavailable, so a lost device and an unavailable one have
    // to stay distinct in the text as well as in the enum.
    EXPECT_EQ(candidate_failure_class_name(CandidateFailureClass::DeviceLost), "DeviceLost");
    EXPECT_EQ(candidate_failure_class_name(CandidateFailureClass::PlacementViolation), "PlacementViolation");
}

}  // namespace
}  // namespace vestral::registry
