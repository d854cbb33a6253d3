// The scripted pack end to end below the executor: one second of log-mel through the encoder and
// adaptor, the timed prompt, the greedy decode on the language model and the segment parser.
#include <gtest/gtest.h>

#include <optional>

#include "../nn/nn_fixture.h"
#include "checkpoint_fixture.h"
#include "decoding/token_embedding_matrix.h"
#include "host_memory_fixtures.h"
#include "models/moss_td/decoder/decode_request.h"
#include "models/moss_td/decoder/kv_capacity.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "models/moss_td/encoder/audio_encoder.h"
#include "models/moss_td/runtime/runner_options.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "models/moss_td/executor/speaker_segments.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::moss_td {
namespace {

// Each stage takes its size from the one before: the sample count gives the audio rows, the rows
// fix the encoder window and the prompt, and the prompt length goes into the token budget. The
// later decodes reuse the same prompt, audio and decoder, so they differ only in budget, tokenizer
// or host memory.
TEST(MossTdScriptedDecode, OneSecondBecomesOneSpeakerSegment) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    const test::OpenedPack pack(test::imported_pack(pack_import::ImportQuantization::None, true));
    ASSERT_TRUE(pack.source);
    const nn::test::Goldens reference((test::made_folder().path / "reference.bin").string());
    const MossTdPackMetadata metadata = read_moss_td_pack_metadata(pack.metadata).value();
    const MossTdTokenizer tokenizer = load_moss_td_tokenizer(pack.metadata).value();
    auto encoder = build_moss_td_encoder_runtime(metadata, *pack.source, moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    // 16,000 samples are one second at 16 kHz. The 13 rows are counted after merging, so the
    // encoder is asked below for 13 * merge_size frames, 52 at a merge size of 4.
    const std::uint64_t rows = moss_td_audio_rows(16'000, metadata.adaptor.merge_size, metadata.encoder.max_source_positions).value();
    ASSERT_EQ(rows, 13u);
    const std::vector<float> frames = run_moss_td_encoder_window(**encoder, reference["mel"].values, rows * metadata.adaptor.merge_size).value();
    const std::vector<float> audio = run_moss_td_adaptor((*encoder)->adaptor, frames).value();

    auto decoder = load_moss_td_decoder(*pack.source, metadata.llm, moss_td_decoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    ASSERT_TRUE(decoder) << decoder.error();
    auto reader = ggml_runtime::open_gguf_tensor_reader(*pack.source);
    ASSERT_TRUE(reader);
    const auto embedding = decoding::load_token_embedding_matrix(*reader, "moss.llm.tok_embd.weight", metadata.llm.d_model, metadata.llm.vocab_size).value();
    const MossTdDecodePrompt prompt = build_moss_td_decode_prompt(tokenizer, rows).value();
    // The budget depends on the length of the built prompt and on the capped context, so a change
    // to the prompt's wording can move the 151 expected below.
    const std::uint64_t budget = moss_td_decode_token_budget(16'000, prompt.token_ids.size(), moss_td_context_cap(metadata.llm.max_positions)).value();
    EXPECT_EQ(budget, 151u);
    const auto control = ggml_runtime::new_job_cancel_token();

    // The profile switch set empty still writes where the decoder runs.
    std::optional<vestral::testing::ScopedEnv> profile(std::in_place, "VESTRAL_MOSS_TD_PROFILE", "");
    ::testing::internal::CaptureStderr();
    auto decoded = decode_moss_td_request(*decoder, embedding, tokenizer, {prompt, audio, budget, metadata.llm.rope_theta}, control);
    // Reading the capture also ends it, so this comes before the ASSERT, which could leave the
    // test with stderr still redirected. The whole output is compared, so any extra line fails.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VESTRAL_MOSS_TD_PROFILE decoder_backend=Cpu:CPU decoder_reuse_supported=false native_gqa=true\n");
    // Ends the first setting before the unset one below is made, so the two scopes do not overlap.
    profile.reset();
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->text, "[0.00][S01]hi[1.00]");
    EXPECT_EQ(decoded->stop_reason, decoding::DecodeStopReason::EndToken);
    // The third argument tells the parser whether decoding stopped early, which is false here. The
    // marks [0.00] and [1.00] become the segment's start and end, and S01 becomes SPEAKER_01.
    const MossTdSpeakerTranscript transcript = parse_moss_speaker_segments(decoded->text, 1.0f, decoded->stop_reason != decoding::DecodeStopReason::EndToken, true);
    const std::string speaker = "SPEAKER_01";
    EXPECT_EQ(transcript.segments, (std::vector<config::Segment>{{0.0f, 1.0f, "hi", speaker, speaker, {}, {}, {}}}));
    // The plain transcript keeps the spoken text without time or speaker marks.
    EXPECT_EQ(transcript.text, "hi");

    // Out of budget after two tokens: the prefix, stopped early; unset, no profile line.
    const vestral::testing::ScopedEnv unset("VESTRAL_MOSS_TD_PROFILE", std::nullopt);
    ::testing::internal::CaptureStderr();
    // The only change from the first call is the budget, 2 instead of 151. Running out is a
    // success with a partial text, and only stop_reason tells it from a finished one.
    auto cut = decode_moss_td_request(*decoder, embedding, tokenizer, {prompt, audio, 2, metadata.llm.rope_theta}, control);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->text, "[0.00][S01]");
    EXPECT_EQ(cut->stop_reason, decoding::DecodeStopReason::BudgetUsedUp);

    // A prefix the tokenizer cannot read back ends the request with its own text.
    MossTdTokenizer unreadable = tokenizer;
    // Only the copy loses its token list. The prompt was already built with the intact tokenizer,
    // so the failure comes when the generated ids are turned back into text.
    unreadable.bpe.tokens = {};
    auto unread = decode_moss_td_request(*decoder, embedding, unreadable, {prompt, audio, 2, metadata.llm.rope_theta}, control);
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("moss-transcribe-diarize greedy decode failed: tokenizer decode of the budget-exhausted prefix failed: "))
        << unread.error();
    EXPECT_NE(unread.error().find("is not in vocab"), std::string::npos) << unread.error();

    // The host cache is admitted at its quote under its own label: a byte less room refuses the
    // request with the broker's text, before any token is decoded.
    vestral::testing::BrokerScope scope;
    vestral::testing::FakeHost host;
    const auto& g = decoder->geometry;
    // The quote must use the same sizes as the request. With a budget of 2, the cache needs the
    // prompt plus one position: the prompt yields the first new token, and feeding that one back
    // yields the second.
    const std::uint64_t quoted =
        qwen_decoder::quote_qwen_host_kv_cache_bytes(g.n_layers, prompt.token_ids.size() + 1, g.n_kv_heads, g.head_dim, decoder->host_kv_element_type).value();
    // The ledger holds the reserve margin back from free memory, so adding it here leaves exactly
    // quoted - 1 bytes available, one short of the request.
    host.free = quoted - 1 + memory_admission::ExecutionMemoryLedger::kReserveMarginBytes;
    auto refused = decode_moss_td_request(*decoder, embedding, tokenizer, {prompt, audio, 2, metadata.llm.rope_theta}, control);
    ASSERT_FALSE(refused);
    // The policy ceiling, 16 GiB * 19 / 20, is far above the quote, so the observed ceiling of
    // quoted - 1 is what refuses. The zeros show that nothing else was holding memory at that
    // moment.
    EXPECT_EQ(refused.error(), fmt::format("moss-transcribe-diarize decoder failed: host_state_admission: device memory budget exceeded for system-memory "
                                           "while reserving 'moss-transcribe-diarize.decoder.self-kv.host': requested={}, available={}, pending=0, "
                                           "committed=0, unreclaimable=0, policy_ceiling={}, observed_ceiling={}",
                                           quoted, quoted - 1, 16 * vestral::testing::kGiB * 19 / 20, quoted - 1));
    // The same request passes once there is room, so the refusal left the decoder usable.
    host.free = vestral::testing::kGiB;
    auto admitted = decode_moss_td_request(*decoder, embedding, tokenizer, {prompt, audio, 2, metadata.llm.rope_theta}, control);
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(admitted->text, "[0.00][S01]");
    // Equal to an empty snapshot while the result is still alive: the cache reservation belongs to
    // the request and ends with it, and the refused request left nothing behind.
    EXPECT_EQ(scope.ledger->domain_snapshot(memory_admission::MemoryDomain::system_memory()), memory_admission::DomainMemorySnapshot{});
}

}  // namespace
}  // namespace vestral::models::moss_td
