/*
 * Pins the answers of two model tables, the built-in architectures and the auxiliary models, along
 * with the choice of an adapter from a pack's metadata and the debug text of a model identity.
 * Built-in rows are read in place through builtin_inventory, and the one test that needs a changed
 * table works on its own copy. Ids of one table are also asked of the other, which has to treat
 * them as unknown. Many expected values are literals, so adding or moving a row means updating the
 * counts, the first and last rows and the row index used here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/adapter_selection.h"
#include "arch/builtin_inventory.h"
#include "arch/inventory_validation.h"
#include "registry/auxiliary_inventory.h"
#include "registry/wiring.h"

namespace vestral::registry {
namespace {

TEST(BuiltinInventory, RowsKnowTheirIndexAndPassValidation) {
    const auto inventory = arch::builtin_inventory();
    ASSERT_EQ(inventory.size(), 16u);
    // The stored index must equal the position, so a row inserted in the middle means renumbering
    // those after it. Inventory order is not byte order: granite-speech comes last here but sorts
    // before whisper-encoder-decoder.
    for (size_t i = 0; i < inventory.size(); ++i) {
        EXPECT_EQ(inventory[i].inventory_index, i);
        EXPECT_EQ(inventory[i].family_label, inventory[i].catalog_family_id);
    }
    EXPECT_EQ(inventory.front().model_architecture, "cohere-transcribe-conformer-transformer");
    EXPECT_EQ(inventory.back().model_architecture, "granite-speech");
    auto valid = arch::validate_builtin_architecture_inventory(inventory, check_resident_footprint);
    EXPECT_TRUE(valid) << valid.error().debug;
}

TEST(BuiltinInventory, LookUpIsExactAndCaseSensitive) {
    // Has to be fatal, since the next line dereferences the result.
    ASSERT_NE(arch::find_builtin_descriptor("whisper-encoder-decoder"), nullptr);
    EXPECT_EQ(arch::find_builtin_descriptor("whisper-encoder-decoder")->adapter_id, "ggml-family-whisper-runtime-v1");
    // A trailing space, a different case, a mere prefix and an empty id find nothing, and neither
    // does firered-punc, which belongs to the auxiliary table.
    for (std::string_view id : {"whisper-encoder-decoder ", "Whisper-encoder-decoder", "whisper-encoder", "", "firered-punc"}) {
        EXPECT_EQ(arch::find_builtin_descriptor(id), nullptr) << id;
    }
}

TEST(BuiltinInventory, OnlyCohereAndQwenShareAPreparedRuntime) {
    std::map<std::string, arch::SharedPreparedRuntime> shared;
    for (const auto& d : arch::builtin_inventory()) {
        // Rows marked FamilyOwned are skipped and the rest collected, so one more family with a
        // shared runtime makes the maps differ. Being keyed by architecture, the comparison does
        // not depend on inventory order.
        if (d.shared_prepared_runtime != arch::SharedPreparedRuntime::FamilyOwned) {
            shared.emplace(d.model_architecture, d.shared_prepared_runtime);
        }
    }
    // The parentheses around the expected map keep the commas in its type and braces from
    // splitting the macro's arguments.
    EXPECT_EQ(shared, (std::map<std::string, arch::SharedPreparedRuntime>{
                          {"cohere-transcribe-conformer-transformer", arch::SharedPreparedRuntime::CohereTranscribe},
                          {"qwen3-asr-encoder-decoder", arch::SharedPreparedRuntime::Qwen3Asr}}));
}

// The keys are family labels such as qwen and cohere, not architecture ids. Iteration follows the
// sorted keys, so the native list comes out in sorted order and cohere is first.
TEST(WordAnchorSupport, TrueExactlyForNativeWordTimings) {
    const auto support = arch::native_word_anchor_support_by_family();
    ASSERT_EQ(support.size(), 16u);
    std::vector<std::string> native;
    for (const auto& [family, supported] : support) {
        if (supported) native.push_back(family);
    }
    EXPECT_EQ(native, (std::vector<std::string>{"parakeet", "parakeet-tdt", "wav2vec2", "whisper"}));
    EXPECT_FALSE(support.at("xasr-zipformer"));
    EXPECT_FALSE(support.at("qwen"));
    EXPECT_FALSE(support.at("granite-speech"));
    EXPECT_EQ(support.begin()->first, "cohere");
}

// A complete pack for the Parakeet CTC row, which the cases below alter one key at a time. Its
// family is "parakeet-ctc"; the label "parakeet" from the word anchor map is refused here as an
// unknown family.
arch::PackMetadata parakeet_pack() {
    return {{"vestral.package.version", "1"},
            {"vestral.model.family", "parakeet-ctc"},
            {"vestral.model.architecture", "parakeet-fastconformer-ctc"},
            {"vestral.audio.frontend", "parakeet-ctc.logmel80.16khz.mono.v0"},
            {"vestral.decode.policy", "parakeet-ctc.greedy.ctc.v0"},
            {"vestral.tokenizer.id", "parakeet-ctc.spm-bpe.v0"}};
}

TEST(AdapterSelection, ChoosesAmongTheShippedRows) {
    struct Case {
        std::string key, value;  // an empty value removes the key
        std::string expected;    // empty: the Parakeet CTC row is chosen
    };
    // The tokenizer id may be left out and the row is still chosen, whereas a missing audio
    // frontend is an error. With the TDT decode policy the family is known but no row fits, and
    // the text then lists the five values the pack asked for.
    const std::vector<Case> cases{
        {"", "", ""},
        {"vestral.tokenizer.id", "", ""},
        {"vestral.audio.frontend", "", "InvalidMetadata(MissingKey(\"vestral.audio.frontend\"))"},
        {"vestral.package.version", "2", "UnsupportedPackageVersion { expected: \"1\", found: \"2\" }"},
        {"vestral.model.family", "parakeet", "UnknownFamily { model_family: \"parakeet\" }"},
        {"vestral.decode.policy", "parakeet-tdt.greedy.tdt.v0",
         "NoMatchingAdapter { model_family: \"parakeet-ctc\", model_architecture: \"parakeet-fastconformer-ctc\", "
         "audio_frontend_id: \"parakeet-ctc.logmel80.16khz.mono.v0\", decode_policy_id: \"parakeet-tdt.greedy.tdt.v0\", "
         "tokenizer_id: Some(\"parakeet-ctc.spm-bpe.v0\") }"},
    };
    for (const auto& c : cases) {
        auto pack = parakeet_pack();
        // The first case has neither key nor value, so both lines leave the pack untouched and the
        // plain pack is tested.
        if (!c.key.empty() && c.value.empty()) pack.erase(c.key);
        if (!c.value.empty()) pack[c.key] = c.value;
        auto chosen = arch::check_pack_metadata_keys(arch::builtin_inventory(), pack);
        if (c.expected.empty()) {
            ASSERT_TRUE(chosen) << chosen.error().debug;
            EXPECT_EQ(chosen->adapter_id, "ggml-family-parakeet-ctc-runtime-v1");
        } else {
            ASSERT_FALSE(chosen) << c.expected;
            EXPECT_EQ(arch::adapter_selection_failure_text(chosen.error()), "runtime adapter selection failed: " + c.expected);
        }
    }
    // A second row with the same identity makes the choice ambiguous.
    std::vector<arch::BuiltinArchitectureDescriptor> table(arch::builtin_inventory().begin(), arch::builtin_inventory().end());
    // Row 3 is the Parakeet CTC row. Appending a vector's own element is allowed even if the
    // vector reallocates. The new adapter id plays no part in matching, so both rows fit and the
    // error lists them in table order.
    table.push_back(table[3]);
    table.back().adapter_id = "ggml-family-parakeet-ctc-runtime-v2";
    EXPECT_EQ(arch::check_pack_metadata_keys(table, parakeet_pack()).error().debug,
              "Ambiguous { adapter_ids: [\"ggml-family-parakeet-ctc-runtime-v1\", \"ggml-family-parakeet-ctc-runtime-v2\"] }");
}

TEST(AuxiliaryInventory, LookUpsAnswerOnlyAuxiliaryIds) {
    EXPECT_EQ(auxiliary_inventory().size(), 6u);
    EXPECT_EQ(auxiliary_ownership_class("qwen3-forced-aligner"), OwnershipClass::InvocationTransient);
    EXPECT_EQ(auxiliary_ownership_class("pyannote-segmentation"), OwnershipClass::AdmittedHostOrPinnedActor);
    // A built-in id and a wrongly cased auxiliary id both give nullopt, not a default class.
    EXPECT_EQ(auxiliary_ownership_class("whisper-encoder-decoder"), std::nullopt);
    EXPECT_EQ(auxiliary_ownership_class("Firered-punc"), std::nullopt);
    EXPECT_EQ(ownership_class_name(OwnershipClass::InvocationTransient), "invocation-transient");

    const auto punctuation = auxiliary_quantization_floor("firered-punc");
    EXPECT_EQ(punctuation.floor_kind, 2);
    EXPECT_EQ(punctuation.no_tier_reason, "punctuation restoration has no acoustic encoder");
    EXPECT_EQ(auxiliary_quantization_floor("redimnet2").floor_kind, 1);
    // Unlike the ownership and lane look-ups, this one returns a plain value: the built-in id
    // asked here gets floor_kind 3 where the others give nullopt.
    EXPECT_EQ(auxiliary_quantization_floor("whisper-encoder-decoder").floor_kind, 3);

    // The nine values are matched by position, so reordering the fields of ExecutionLanes changes
    // what these lines check.
    EXPECT_EQ(auxiliary_execution_lanes("pyannote-segmentation"), (ExecutionLanes{1, 0, 1, 2, 0, 2, 0, 0, 1}));
    EXPECT_EQ(auxiliary_execution_lanes("diarizen-wavlm-conformer-segmentation"), (ExecutionLanes{1, 0, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(auxiliary_execution_lanes("pyannote-segmentation "), std::nullopt);
}

// String fields appear in quotes in the debug text, the kind without them. Equality takes in the
// family and its case: whisper and Whisper differ even with the same architecture.
TEST(ModelIdentity, DebugFormNamesTheCaseThenItsFields) {
    EXPECT_EQ((ModelIdentity{ModelIdentity::Aux{AuxiliaryModelKind::Punctuation, "firered-punc"}}.debug()),
              "Aux { kind: Punctuation, model_architecture: \"firered-punc\" }");
    EXPECT_EQ((ModelIdentity{ModelIdentity::Asr{"whisper", "whisper-encoder-decoder"}}.debug()),
              "Asr { model_family: \"whisper\", model_architecture: \"whisper-encoder-decoder\" }");
    EXPECT_NE((ModelIdentity{ModelIdentity::Asr{"whisper", "x"}}), (ModelIdentity{ModelIdentity::Asr{"Whisper", "x"}}));
}

}  // namespace
}  // namespace vestral::registry
