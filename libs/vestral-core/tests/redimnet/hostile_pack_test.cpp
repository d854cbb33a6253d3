// Hostile ReDimNet packs: the tiny pack with one geometry entry contradicting its tensors or
// itself is refused when the embedder opens or first builds, with the entry's reason.
#include <cstdint>
#include <optional>
#include <string>

#include "hostile_pack.h"
#include "reference_fixture.h"
#include "registry/auxiliary_inventory.h"

namespace vestral::models::redimnet::test {
namespace {

using vestral::testing::set_entry;

// The embedder's refusal of the pack at `path`: at its opening or at its first embedding.
std::optional<std::string> refusal_of(const std::filesystem::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return source.error().to_string();
    auto embedder = registry::open_speaker_embedder("redimnet2", *source);
    if (!embedder) return embedder.error().to_string();
    auto embedded = (*embedder)->embed(fixture_samples("enrol_a.wav"), 16000);
    if (!embedded) return embedded.error().to_string();
    return std::nullopt;
}

// Skips where the script that writes the checkpoint cannot run.
using RedimnetHostilePack = RedimnetReference;

TEST_F(RedimnetHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_hostile_pack_refused(imported_pack("tiny"), {
        {"no mel bin", set_entry("redimnet.mel_bins", std::uint32_t{0}), "redimnet pack metadata lacks 'redimnet.mel_bins'"},
        {"a huge width", set_entry("redimnet.stem_channels", std::uint32_t{0xFFFF'FFFF}), "redimnet pack metadata lacks 'redimnet.stem_channels'"},
        {"heads not splitting the context", set_entry("redimnet.attention_heads", std::uint32_t{3}), "does not split into 3 heads"},
        {"a stage list of another length", set_entry("redimnet.stage_blocks", std::vector<std::uint32_t>{1}), "a different number of stages per key"},
        {"an even context kernel", set_entry("redimnet.stage_context_kernels", std::vector<std::uint32_t>{8, 19, 7, 19, 7, 19, 7, 19}), "even context kernel 8"},
        {"fewer kernels than counted", set_entry("redimnet.stage_context_kernels", std::vector<std::uint32_t>{7}), "fewer context kernels"},
        {"a stride not dividing the rows", set_entry("redimnet.stage_frequency_strides", std::vector<std::uint32_t>{3, 2, 1, 2}), "divides 32 frequency rows by 3"},
        {"an embedding the head does not have", set_entry("redimnet.embedding_width", std::uint32_t{33}), "tensor 'linear.weight'"},
    }, refusal_of);
}

}  // namespace
}  // namespace vestral::models::redimnet::test
