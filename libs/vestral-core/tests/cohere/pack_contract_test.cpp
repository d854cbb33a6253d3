/*
 * Pins down which packs the Cohere code accepts and the wording it refuses the others with. The
 * tests go through three layers: hyperparameters read from metadata, tensor names and shapes
 * derived from those hyperparameters, and block-stack descriptors held against layer counts. The
 * first two start from a small valid pack description and change an entry or two, so a refusal can
 * be traced to that change. Most refusals are compared as whole strings, so a reworded message or
 * a reordered check fails here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "arch/builtin_inventory.h"
#include "models/cohere/hyperparameters.h"
#include "models/cohere/tensor_contract.h"
#include "pack_fixture.h"

namespace vestral::models::cohere {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;
using testing::contract_tensors;
using testing::index_of;
using testing::tiny_metadata;

// Folds success and refusal into one string, so the tables of refused and accepted metadata can
// share the same comparison.
std::string metadata_error(const GgufMetadata& m) {
    auto h = read_cohere_hyperparameters(m);
    return h ? std::string("ok") : h.error().to_string();
}

// Starts from fresh valid metadata on each call, so rows cannot affect one another. The type
// written in the row is the type stored, which matters because the reader treats u32, u64, text,
// float and bool values differently. A key listed twice keeps its last value.
GgufMetadata with(std::initializer_list<std::pair<const char*, GgufMetadataValue>> changes) {
    auto m = tiny_metadata();
    for (const auto& [key, value] : changes) m.values[key] = value;
    return m;
}

// Erasing a key that the metadata does not hold changes nothing, so a misspelt key here would show
// up as an unexpected "ok".
GgufMetadata without(const char* key) {
    auto m = tiny_metadata();
    m.values.erase(key);
    return m;
}

TEST(CohereHyperparameters, ReadsTheNineteenKeys) {
    auto h = read_cohere_hyperparameters(tiny_metadata());
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->vocab_size, 64u);
    EXPECT_EQ(h->encoder_d_model, 32u);
    EXPECT_EQ(h->encoder_conv_kernel, 9u);
    EXPECT_EQ(h->decoder_d_model, 48u);
    EXPECT_EQ(h->decoder_max_ctx, 128u);
    EXPECT_EQ(h->n_fft, 512u);
    EXPECT_EQ(h->win_length, 400u);
    EXPECT_EQ(h->start_token_id, 4u);
    EXPECT_EQ(h->sample_rate, 16000u);
    // An FFT of 512 real samples has 512 / 2 + 1 = 257 distinct bins. The same 257 is the first
    // dimension expected of fe.mel_fb in the shape tests below.
    EXPECT_EQ(cohere_frequency_bins(*h), 257u);
}

// The rows also fix how a value is read. Text is parsed as an unsigned integer, so "-1", "1e3" and
// "1 2" fail as text, while a float or a bool counts as a missing key. Only the architecture name
// must match exactly, including case and trailing spaces.
TEST(CohereHyperparameters, RefusalsNameTheFirstFailingKey) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string pre = "cohere-transcribe GGUF metadata ";
    struct Case {
        const char* name;
        GgufMetadata metadata;
        std::string expected;
    };
    // Rows that break a relation between keys keep each value valid by itself: 8 heads of 64 make
    // 512, not 1024, and 4 heads of 11 make 44, not 48. The text 18446744073709551616 is 2^64, one
    // more than a u64 holds. The start token is stored in 32 bits, so 2^32 is refused for its size
    // before the vocabulary is considered, while 64 fits and fails because ids run from 0 to 63.
    const std::vector<Case> cases = {
        {"architecture case", with({{"general.architecture", {std::string("Cohere-Transcribe")}}}),
         "cohere-transcribe expected general.architecture='cohere-transcribe', got 'Cohere-Transcribe'"},
        {"architecture trailing space", with({{"general.architecture", {std::string("cohere-transcribe ")}}}),
         "cohere-transcribe expected general.architecture='cohere-transcribe', got 'cohere-transcribe '"},
        {"architecture empty", with({{"general.architecture", {std::string()}}}), pre + "'general.architecture' is invalid: value must be non-empty"},
        {"architecture absent", without("general.architecture"),
         "cohere-transcribe missing required GGUF metadata key 'general.architecture'"},
        {"architecture not text", with({{"general.architecture", {std::uint32_t{1}}}}),
         "cohere-transcribe missing required GGUF metadata key 'general.architecture'"},
        {"minus sign", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("-1")}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '-1' as u64: invalid digit found in string"},
        {"exponent", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("1e3")}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '1e3' as u64: invalid digit found in string"},
        {"inner space", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("1 2")}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '1 2' as u64: invalid digit found in string"},
        {"lone plus", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("+")}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '+' as u64: invalid digit found in string"},
        {"empty text", with({{"cohere_transcribe.encoder.ffn_dim", {std::string()}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '' as u64: cannot parse integer from empty string"},
        {"too large", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("18446744073709551616")}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: cannot parse '18446744073709551616' as u64: number too large to fit in target type"},
        {"f32 reads as missing", with({{"cohere_transcribe.encoder.ffn_dim", {1.0f}}}),
         "cohere-transcribe missing required GGUF metadata key 'cohere_transcribe.encoder.ffn_dim'"},
        {"bool reads as missing", with({{"cohere_transcribe.audio.n_mels", {true}}}),
         "cohere-transcribe missing required GGUF metadata key 'cohere_transcribe.audio.n_mels'"},
        {"start token beyond u32", with({{"cohere_transcribe.decoder.start_token_id", {std::uint64_t{1} << 32}}}),
         pre + "'cohere_transcribe.decoder.start_token_id' is invalid: value does not fit target u32"},
        {"start token text beyond u32", with({{"cohere_transcribe.decoder.start_token_id", {std::string("4294967296")}}}),
         pre + "'cohere_transcribe.decoder.start_token_id' is invalid: value does not fit target u32"},
        {"start token equal to vocab", with({{"cohere_transcribe.decoder.start_token_id", {std::uint32_t{64}}}}),
         pre + "'cohere_transcribe.decoder.start_token_id' is invalid: token id 64 out of range for vocab_size 64"},
        {"earlier zero decides",
         with({{"cohere_transcribe.encoder.ffn_dim", {std::uint64_t{0}}}, {"cohere_transcribe.decoder.max_ctx", {std::uint64_t{0}}}}),
         pre + "'cohere_transcribe.encoder.ffn_dim' is invalid: value must be greater than 0"},
        {"missing before zero",
         [] {
             // Two faults at once: a vocabulary of zero and no win_length. The missing key is the
             // one reported, so a zero is not complained about while a required key is absent.
             auto m = with({{"cohere_transcribe.vocab_size", {std::uint64_t{0}}}});
             m.values.erase("cohere_transcribe.audio.win_length");
             return m;
         }(),
         "cohere-transcribe missing required GGUF metadata key 'cohere_transcribe.audio.win_length'"},
        {"encoder width",
         with({{"cohere_transcribe.encoder.d_model", {std::uint64_t{1024}}},
               {"cohere_transcribe.encoder.n_heads", {std::uint64_t{8}}},
               {"cohere_transcribe.encoder.head_dim", {std::uint64_t{64}}}}),
         pre + "'cohere_transcribe.encoder.d_model' is invalid: cohere_transcribe.encoder.d_model=1024 must equal "
               "cohere_transcribe.encoder.n_heads=8 * cohere_transcribe.encoder.head_dim=64"},
        {"decoder width", with({{"cohere_transcribe.decoder.head_dim", {std::uint64_t{11}}}}),
         pre + "'cohere_transcribe.decoder.d_model' is invalid: cohere_transcribe.decoder.d_model=48 must equal "
               "cohere_transcribe.decoder.n_heads=4 * cohere_transcribe.decoder.head_dim=11"},
        {"overflowing width", with({{"cohere_transcribe.encoder.n_heads", {kMax}}, {"cohere_transcribe.encoder.head_dim", {std::uint64_t{2}}}}),
         pre + "'cohere_transcribe.encoder.d_model' is invalid: cohere_transcribe.encoder.d_model=32 must equal "
               "cohere_transcribe.encoder.n_heads=18446744073709551615 * cohere_transcribe.encoder.head_dim=2"},
        {"window beyond fft", with({{"cohere_transcribe.audio.win_length", {std::uint64_t{513}}}}),
         pre + "'cohere_transcribe.audio.win_length' is invalid: cohere_transcribe.audio.hop_length=160 and "
               "cohere_transcribe.audio.win_length=513 must satisfy hop <= win <= fft (512)"},
        {"even depthwise kernel", with({{"cohere_transcribe.encoder.conv_kernel", {std::uint64_t{8}}}}),
         pre + "'cohere_transcribe.encoder.conv_kernel' is invalid: depthwise conv kernel 8 must be odd"},
        {"hop beyond window", with({{"cohere_transcribe.audio.hop_length", {std::uint64_t{401}}}}),
         pre + "'cohere_transcribe.audio.win_length' is invalid: cohere_transcribe.audio.hop_length=401 and "
               "cohere_transcribe.audio.win_length=400 must satisfy hop <= win <= fft (512)"},
        {"encoder layers past the ceiling", with({{"cohere_transcribe.encoder.n_layers", {std::uint64_t{100'000}}}}),
         pre + "'cohere_transcribe.encoder.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {"decoder layers past the ceiling", with({{"cohere_transcribe.decoder.n_layers", {std::string("513")}}}),
         pre + "'cohere_transcribe.decoder.n_layers' is invalid: value 513 exceeds the architecture ceiling 512"},
    };
    // The row's name is attached to a failure because several rows change the same key, and the
    // loop goes on to the remaining rows.
    for (const auto& c : cases) EXPECT_EQ(metadata_error(c.metadata), c.expected) << c.name;
}

// The accepting side of the limits in the refusal table: 512 layers pass where 513 fail, and hop,
// window and transform may all be equal because both comparisons include equality. Zero is refused
// for sizes such as ffn_dim but allowed for the start token, where it is a valid id, and for the
// sample rate.
TEST(CohereHyperparameters, AcceptedEdges) {
    struct Case {
        const char* name;
        GgufMetadata metadata;
    };
    // Used for the saturated width row. The largest u64 times 2 would wrap to 2^64 - 2 and differ
    // from d_model, so acceptance shows that the product of heads and head size stops at the
    // largest u64 instead.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"u32 size", with({{"cohere_transcribe.encoder.ffn_dim", {std::uint32_t{128}}}})},
        {"text size", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("128")}}})},
        {"plus text size", with({{"cohere_transcribe.encoder.ffn_dim", {std::string("+128")}}})},
        {"start token zero", with({{"cohere_transcribe.decoder.start_token_id", {std::uint32_t{0}}}})},
        {"sample rate zero", with({{"cohere_transcribe.audio.sample_rate", {std::uint32_t{0}}}})},
        {"hop = win = fft",
         with({{"cohere_transcribe.audio.hop_length", {std::uint64_t{512}}}, {"cohere_transcribe.audio.win_length", {std::uint64_t{512}}}})},
        {"layers at the ceiling",
         with({{"cohere_transcribe.encoder.n_layers", {std::uint64_t{512}}}, {"cohere_transcribe.decoder.n_layers", {std::uint64_t{512}}}})},
        {"saturated width",
         with({{"cohere_transcribe.encoder.d_model", {kMax}}, {"cohere_transcribe.encoder.n_heads", {kMax}},
               {"cohere_transcribe.encoder.head_dim", {std::uint64_t{2}}}})},
    };
    for (const auto& c : cases) EXPECT_EQ(metadata_error(c.metadata), "ok") << c.name;
    // The table shows only that "+128" is accepted; this shows that the sign is dropped and the
    // number kept.
    EXPECT_EQ(read_cohere_hyperparameters(with({{"cohere_transcribe.encoder.ffn_dim", {std::string("+128")}}}))->encoder_ffn_dim, 128u);
}

// Holds hyperparameters and a tensor set that agree with each other. GoogleTest builds a new
// fixture object for each test, so a test may alter either member without restoring it for the
// next one.
class CohereTensorContract : public ::testing::Test {
protected:
    CohereHyperparameters h = *read_cohere_hyperparameters(tiny_metadata());
    // Built from h, so it must stay declared below it: members are initialised in declaration
    // order. Later changes to h do not reach this map, which is how tests make the two disagree.
    testing::TensorDims tensors = contract_tensors(h);

    // Indexes the tensors again on every call, so it judges both members as they stand at that
    // moment.
    std::string check() {
        auto ok = check_cohere_tensor_contract(index_of(tensors), h);
        return ok ? std::string("ok") : ok.error().to_string();
    }
    // Tries one replaced shape and then puts the whole map back, so cases in a table do not add
    // up. A name that is not in the map would be added as an extra tensor, not reported.
    std::string check_with(const std::string& name, std::vector<std::uint64_t> dims) {
        const auto saved = tensors;
        tensors[name] = std::move(dims);
        auto out = check();
        tensors = saved;
        return out;
    }
};

// The order matters beyond this test, because the first obligation that fails is the one reported.
TEST_F(CohereTensorContract, NamesFollowTheFixedOrder) {
    const auto enc = cohere_encoder_layer_tensor_names(3);
    EXPECT_EQ(enc.front(), "enc.blk.3.ff1.norm.weight");
    EXPECT_EQ(enc[17], "enc.blk.3.attn.pos_bias_u");
    EXPECT_EQ(enc.back(), "enc.blk.3.out_norm.bias");
    const auto dec = cohere_decoder_layer_tensor_names(0);
    EXPECT_EQ(dec.front(), "dec.blk.0.attn_ln.weight");
    EXPECT_EQ(dec.back(), "dec.blk.0.ffn_down.bias");
    auto one = h;
    one.encoder_n_layers = one.decoder_n_layers = 1;
    // One block of each kind gives 13 + 39 + 26 = 78: 13 tensors outside the blocks, 39 per
    // encoder block and 26 per decoder block. The fixture's two blocks of each kind give 13 + 78 +
    // 52 = 143.
    EXPECT_EQ(cohere_tensor_obligations(one).size(), 78u);
    EXPECT_EQ(cohere_tensor_obligations(h).size(), 13u + 2 * 39 + 2 * 26);
}

// Rules differ in how strict they are. The projection accepts an extra dimension of 1, as in [32,
// 1, 48], while fe.mel_fb and the bias do not. Pointwise convolutions need rank 2 or 3 and the
// right sizes somewhere among the dimensions, so [5, 7, 32] passes for a width of 32 but [64, 7]
// fails where both 64 and 32 are needed.
TEST_F(CohereTensorContract, ShapeEdges) {
    const std::string pre = "cohere-transcribe GGUF tensor ";
    struct Case {
        std::string tensor;
        std::vector<std::uint64_t> dims;
        std::string expected;  // "ok" or the refusal
    };
    // Reversed shapes such as [48, 32] or [16, 257] hold the right number of elements and are
    // still refused, so an element count alone is not enough. Of the subsampling convolutions,
    // conv.3 and conv.6 may have rank 2 or 4 but not 3, and conv.0 only 4.
    const std::vector<Case> cases = {
        {"enc.blk.0.attn.q.bias", {1, 32}, pre + "'enc.blk.0.attn.q.bias' has invalid shape [1, 32]: expected encoder hidden-size bias"},
        {"enc.proj.weight", {32, 1, 48}, "ok"},
        {"enc.proj.weight", {48, 32},
         pre + "'enc.proj.weight' has invalid shape [48, 32]: encoder->decoder projection must be ggml [encoder_d_model, decoder_d_model]"},
        {"fe.mel_fb", {16, 257}, pre + "'fe.mel_fb' has invalid shape [16, 257]: expected [257, 16]"},
        {"fe.mel_fb", {1, 257, 16}, pre + "'fe.mel_fb' has invalid shape [1, 257, 16]: expected [257, 16]"},
        {"enc.blk.1.conv.pw2.weight", {32, 7}, "ok"},
        {"enc.blk.1.conv.pw2.weight", {5, 7, 32}, "ok"},
        {"enc.blk.1.conv.pw2.weight", {32},
         pre + "'enc.blk.1.conv.pw2.weight' has invalid shape [32]: expected pointwise conv tensor with encoder hidden size dimensions"},
        {"enc.blk.1.conv.pw2.weight", {32, 32, 1, 2},
         pre + "'enc.blk.1.conv.pw2.weight' has invalid shape [32, 32, 1, 2]: expected pointwise conv tensor with encoder hidden size dimensions"},
        {"enc.blk.0.conv.pw1.weight", {64, 7},
         pre + "'enc.blk.0.conv.pw1.weight' has invalid shape [64, 7]: expected pointwise conv tensor with 2*d_model and d_model dimensions"},
        {"enc.blk.0.conv.pw1.weight", {32, 1, 64}, "ok"},
        {"enc.pre.conv.3.weight", {1, 256, 256},
         pre + "'enc.pre.conv.3.weight' has invalid shape [1, 256, 256]: expected rank-4 conv tensor or rank-2 folded 1x1 conv tensor"},
        {"enc.pre.conv.6.weight", {1, 1, 256, 256}, "ok"},
        {"enc.pre.conv.0.weight", {9, 256}, pre + "'enc.pre.conv.0.weight' has invalid shape [9, 256]: expected rank-4 conv weight tensor"},
        {"dec.head.weight", {64, 48},
         pre + "'dec.head.weight' has invalid shape [64, 48]: decoder vocab projection must be ggml [decoder_d_model, vocab_size]"},
        {"enc.blk.0.attn.pos_bias_u", {4, 8},
         pre + "'enc.blk.0.attn.pos_bias_u' has invalid shape [4, 8]: Transformer-XL pos_bias_u must be GGUF [head_dim, n_heads]; "
               "bytes stay HF head-major and are flattened without transpose"},
    };
    // Shows that the untouched set passes, so a refusal in the loop comes from the replaced shape.
    EXPECT_EQ(check(), "ok");
    for (const auto& c : cases) EXPECT_EQ(check_with(c.tensor, c.dims), c.expected) << c.tensor;
}

// With both sizes equal to 1, a rule that dropped dimensions of 1 could not tell [1] from [1, 1].
// The head's rule must still insist on rank 2.
TEST_F(CohereTensorContract, AllOnesPassExactDimsOnlyWhenEqual) {
    h.decoder_d_model = 1;
    h.vocab_size = 1;
    tensors["dec.head.weight"] = {1, 1};
    // Must follow the changes to h, since the expected dimensions are taken from it when the list
    // is built.
    const auto obligations = cohere_tensor_obligations(h);
    const auto head = std::ranges::find(obligations, std::string("dec.head.weight"), &registry::TensorShapeContract::tensor);
    // Fatal on purpose: head is dereferenced next, and an end iterator must not be.
    ASSERT_NE(head, obligations.end());
    EXPECT_TRUE(registry::tensor_shape_rule_passes(head->rule, {1, 1}));
    EXPECT_FALSE(registry::tensor_shape_rule_passes(head->rule, {1}));
}

TEST_F(CohereTensorContract, FirstFailureDecides) {
    // Missing before a later bad shape, and a missing block reported on its first obligation.
    tensors.erase("enc.pre.out.bias");
    tensors["dec.head.bias"] = {3};
    EXPECT_EQ(check(), "cohere-transcribe missing required GGUF tensor 'enc.pre.out.bias'");
    // Restores the complete set, so that from here on only the layer count disagrees with the
    // tensors.
    tensors = contract_tensors(h);
    // The set has blocks 0 and 1, so announcing three makes block 2 the first one without tensors.
    h.decoder_n_layers = 3;
    EXPECT_EQ(check(), "cohere-transcribe missing required GGUF tensor 'dec.blk.2.attn_ln.weight'");
    h.decoder_n_layers = 1;  // more blocks than announced pass
    EXPECT_EQ(check(), "ok");
}

// Success is an empty optional here, and a failure is the text itself. Each half puts its own
// prefix before the inner message, and only the metadata half adds advice to convert or pull the
// pack again.
TEST_F(CohereTensorContract, ValidationWordsTheTwoHalves) {
    auto m = tiny_metadata();
    EXPECT_EQ(validate_cohere_runtime_contract(m, index_of(tensors)), std::nullopt);
    tensors.erase("fe.window");
    EXPECT_EQ(validate_cohere_runtime_contract(m, index_of(tensors)),
              "runtime tensor contract validation failed: cohere-transcribe missing required GGUF tensor 'fe.window'");
    // fe.window is still missing at this point, yet the metadata message is the one returned, so
    // metadata is judged before tensors.
    m.values.erase("cohere_transcribe.vocab_size");
    EXPECT_EQ(validate_cohere_runtime_contract(m, index_of(tensors)),
              "cohere-transcribe-conformer-transformer runtime metadata contract validation failed: cohere-transcribe missing "
              "required GGUF metadata key 'cohere_transcribe.vocab_size' (this pack was likely produced by an outdated or "
              "incompatible conversion pipeline; re-convert or re-pull the model pack)");
}

// The hook says what the family's code has: a tensor prefix, a block kind and a count. The
// descriptor says what the architecture declares. They must agree on all three, and the
// orchestration shape must match too.
TEST(CohereBlockStack, ChecksDescriptorAgainstHook) {
    const auto* cohere = arch::find_builtin_descriptor("cohere-transcribe-conformer-transformer");
    ASSERT_NE(cohere, nullptr);
    using arch::BlockKind;
    using arch::OrchestrationShape;
    using arch::StageRole;
    const CohereBlockStackHook enc{"enc.blk", BlockKind::ConformerBlock, 2};
    const CohereBlockStackHook dec{"dec.blk", BlockKind::Seq2SeqDecoderLayer, 3};
    // The fixed 2 and 3 are the encoder and decoder layer counts from which the descriptor's count
    // key is resolved. Success yields the agreed count as text, and a failure yields the debug
    // form, in which the tests look for the variant's name.
    auto check = [&](const arch::BuiltinArchitectureDescriptor* d, StageRole role, const CohereBlockStackHook& hook,
                     OrchestrationShape shape = OrchestrationShape::Seq2SeqEncoderDecoder) {
        auto r = check_cohere_block_stack("cohere-transcribe-conformer-transformer", d, role, shape, hook, 2, 3);
        return r ? std::to_string(*r) : r.error().debug();
    };
    EXPECT_EQ(check(cohere, StageRole::Encoder, enc), "2");
    EXPECT_EQ(check(cohere, StageRole::Decoder, dec), "3");
    EXPECT_NE(check(nullptr, StageRole::Encoder, enc).find("MissingBlockStack"), std::string::npos);
    EXPECT_NE(check(cohere, StageRole::Encoder, enc, OrchestrationShape::Ctc).find("OrchestrationShapeMismatch"), std::string::npos);
    EXPECT_NE(check(cohere, StageRole::Encoder, {"enc.blk", BlockKind::TransformerEncoderLayer, 2}).find("BlockKindMismatch"), std::string::npos);
    EXPECT_NE(check(cohere, StageRole::Decoder, {"dec.blocks", BlockKind::Seq2SeqDecoderLayer, 3}).find("TensorScopeMismatch"), std::string::npos);
    // Only the count differs from the accepted decoder hook: the descriptor's key resolves to 3
    // and the hook says 2. The message must keep the two sides apart, so both numbers are checked.
    const auto count = check(cohere, StageRole::Decoder, {"dec.blk", BlockKind::Seq2SeqDecoderLayer, 2});
    EXPECT_NE(count.find("LayerCountMismatch"), std::string::npos) << count;
    EXPECT_NE(count.find("descriptor_count: 3, family_count: 2"), std::string::npos) << count;
    // A copy, so that removing a stack leaves the shared built-in descriptor as it was for other
    // tests.
    auto no_decoder = *cohere;
    no_decoder.decoder_stack.reset();
    EXPECT_NE(check(&no_decoder, StageRole::Decoder, dec).find("DecoderRequestedForCtcShape"), std::string::npos);
    auto no_encoder = *cohere;
    no_encoder.encoder_stack.reset();
    // An absent encoder and an absent decoder are reported under different names, so a caller can
    // tell the two apart.
    EXPECT_NE(check(&no_encoder, StageRole::Encoder, enc).find("StageRoleAbsent"), std::string::npos);
    auto odd_key = *cohere;
    // One letter short of the real key. Keys are matched whole, so this resolves to no count at
    // all, not to the encoder's 2.
    odd_key.encoder_stack->layer_count_hparam = "cohere_transcribe.encoder.n_layer";
    EXPECT_NE(check(&odd_key, StageRole::Encoder, enc).find("LayerCountHparamUnresolved"), std::string::npos);
    EXPECT_EQ(cohere_block_count_for_key(2, 3, "cohere_transcribe.encoder.n_layer"), std::nullopt);
    EXPECT_EQ(cohere_block_count_for_key(2, 3, "cohere_transcribe.decoder.n_layers"), 3u);
}

// A request checks the encoder's stack before the decoder's, each against the blocks read for it.
TEST(CohereBlockStack, ARequestNamesTheFirstStageWhoseBlocksDisagree) {
    CohereHyperparameters h;
    h.encoder_n_layers = 2;
    h.decoder_n_layers = 3;
    struct Case {
        std::uint64_t encoder_blocks, decoder_blocks;
        const char* text;
    };
    // In the second row both stages disagree, 2 against 1 and 3 against 2, and only the encoder is
    // named. The third row has a matching encoder, so the decoder's 3 against 4 comes through. In
    // the text, descriptor_count comes from the hyperparameters and family_count from the blocks
    // passed in.
    const Case cases[] = {
        {2, 3, ""},
        {1, 2,
         "cohere encoder block-stack descriptor mismatch: LayerCountMismatch { model_architecture: \"cohere-transcribe-conformer-transformer\", "
         "role: Encoder, layer_count_hparam: \"cohere_transcribe.encoder.n_layers\", descriptor_count: 2, family_count: 1 }"},
        {2, 4,
         "cohere decoder block-stack descriptor mismatch: LayerCountMismatch { model_architecture: \"cohere-transcribe-conformer-transformer\", "
         "role: Decoder, layer_count_hparam: \"cohere_transcribe.decoder.n_layers\", descriptor_count: 3, family_count: 4 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto checked = check_cohere_request_block_stacks(c.encoder_blocks, c.decoder_blocks, h);
        // The error is already a plain string here, so an empty one can stand for success in the
        // table.
        const std::string text = checked ? "" : checked.error();
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace vestral::models::cohere
