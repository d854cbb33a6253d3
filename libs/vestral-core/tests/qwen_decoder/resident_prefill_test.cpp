// Prompts written straight into the resident planes: chunked any way they equal the host prefill
// and the host-history steps after it; the device-class token paths on a simulated GPU equal the
// host splice and the host prefill; and their bad input, one table.
#include "../graph/graph_fixture.h"
#include "decoder_fixture.h"
#include "models/qwen_decoder/device_prompt.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/resident_prefill.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// f16 planes round what the host keeps in f32.
double plane_tolerance(KvElementType host_kv) { return host_kv == KvElementType::Q8_0 ? 3e-2 : 3e-3; }

// Copies the final d values, the hidden row of the last position. rows must hold at least d
// values. The cast is there because iterator arithmetic takes a signed offset.
std::vector<float> last_row_of(const std::vector<float>& rows, std::uint64_t d) { return {rows.end() - static_cast<std::ptrdiff_t>(d), rows.end()}; }

// Runs one prompt twice, once whole on the host and once in chunks into the resident planes, then
// takes four decode steps on both sides and compares after each. An error in the written keys and
// values would show in the later steps even if the last prompt row agreed.
TEST(QwenResidentPrefill, ChunksEqualTheHostPrefillAndTheStepsAfterIt) {
    for (KvElementType kv : {KvElementType::F32, KvElementType::Q8_0}) {
        SCOPED_TRACE(kv == KvElementType::F32 ? "f16 planes" : "q8_0 planes");
        QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, kv, true, true);
        const TinyWeights w = tiny_weights(kQwen3);
        // Four positions beyond the prompt, one for each step taken after it. The planes are sized
        // for this span from the first chunk on.
        const std::uint64_t d = rt.geometry.d_model, span = kPrompt + 4;
        WholeDecoderStepOutput whole = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        QwenHostKvCache cache = empty_cache(rt, span);
        // The host reference needs its own history. The prefill's keys and values go in at
        // position 0, and the host steps below read them from here.
        ASSERT_TRUE(append_step_kv(cache, whole, 0, kPrompt).has_value());

        // Half-open [start, end) ranges that join without a gap. The last one is shorter, 4
        // positions after two of 8, so the chunk length changes while the planes stay the same.
        const std::uint64_t chunks[][2] = {{0, 8}, {8, 16}, {16, 20}};
        // Kept just to compare addresses: a different graph would mean new planes, and the earlier
        // chunks' history would be lost with the old ones.
        const WholeDecoderReuseGraph* installed = nullptr;
        std::vector<float> last;
        for (const auto& [start, end] : chunks) {
            // false selects hidden rows as the input, so the token id and audio fields stay empty.
            // The span borrows this chunk's rows from w.prompt.
            const ResidentPrefillInput input{false, std::span(w.prompt).subspan(start * d, (end - start) * d), {}, {}, {}};
            // start doubles as the history length: the second chunk, {8, 16}, writes 8 rows after
            // the 8 already there. The last argument asks for the hidden row, which is needed only
            // from the chunk that ends the prompt.
            WholeDecoderStepOutput out =
                value_or_fail(prefill_whole_decoder_resident_chunk(rt, input, end - start, start, span, kRopeBase, end == kPrompt));
            // A chunk that does not end the prompt returns a single value in place of a row, so
            // its hidden output must not be used as one.
            EXPECT_EQ(out.hidden.size(), end == kPrompt ? d : 1u);
            // The first chunk installs the graph; the others write into its planes.
            if (installed == nullptr) installed = rt.reuse_graph.get();
            EXPECT_EQ(rt.reuse_graph.get(), installed);
            // The chunk's graph borrowed the shared scheduler; the decode graph holds it again.
            const ggml_runtime::RunnerGraph& decode = rt.reuse_graph->session.graph();
            ASSERT_NE(decode.scheduler, nullptr);
            EXPECT_EQ(decode.scheduler->allocation_owner, decode.graph_sequence);
            // Overwritten each time round; what remains after the loop is the row of the last
            // chunk.
            last = std::move(out.hidden);
        }
        EXPECT_LE(relative_to_peak(last, last_row_of(whole.hidden, d)), plane_tolerance(kv));
        // The steps reuse the prompt's first rows as new input: position kPrompt gets row 0, the
        // next one row 1, and so on.
        for (std::uint64_t p = kPrompt; p < span; ++p) {
            const std::span<const float> row = std::span(w.prompt).subspan((p - kPrompt) * d, d);
            // Both steps at p must run before the append below, because each expects exactly p
            // earlier positions.
            const std::vector<float> resident = value_or_fail(decode_step_whole_decoder_serial(rt, row, p, cache, span, span, kRopeBase)).hidden;
            WholeDecoderStepOutput host = value_or_fail(decode_step_whole_decoder_host(rt, row, p, cache, kRopeBase));
            // Without this append the next host step would ask for a position that was never
            // written. The resident side needs no such call, since its step writes into the planes
            // itself.
            ASSERT_TRUE(append_step_kv(cache, host, p, 1).has_value());
            EXPECT_LE(relative_to_peak(resident, host.hidden), plane_tolerance(kv)) << p;
        }
        // Still the graph installed by the first chunk, so the steps above read the planes the
        // chunks filled and not a fresh copy uploaded from the host cache.
        EXPECT_EQ(rt.reuse_graph.get(), installed);
    }
}

// 300 positions make two chunks, 256 + 44, and the cancel callback is asked once before each.
// Counting the calls therefore counts the chunks.
TEST(QwenResidentPrefill, LongPromptsRunIn256PositionChunksAndStopOnCancel) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const std::uint64_t d = rt.geometry.d_model, count = 300, span = 304;
    const std::vector<float> rows = stream_values(41, count * d, 1.0, 0);
    // Stays empty throughout. It has the layer count and capacity that the prefill checks, but the
    // prompt's keys and values go to the resident planes.
    const QwenHostKvCache host = empty_cache(rt, span);
    int asked = 0;
    // True on the second question only, so the first chunk runs and the second is stopped.
    auto canceled_second = [&] { return ++asked == 2; };
    auto stopped = prefill_whole_decoder_hidden(rt, rows, count, host, span, span, kRopeBase, canceled_second);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "ggml graph compute canceled by transcription control");
    // Exactly 2: after the cancel the callback is not asked again.
    EXPECT_EQ(asked, 2);

    // The same runtime is used again after the cancelled run, whose first chunk has already run.
    // Starting over must give the right result in spite of what that run left in the planes.
    asked = 0;
    // ++asked < 0 is never true here, so the callback counts without cancelling.
    auto resident = prefill_whole_decoder_hidden(rt, rows, count, host, span, span, kRopeBase, [&] { return ++asked < 0; });
    ASSERT_TRUE(resident.has_value()) << resident.error().to_string();
    // The result has two levels: the expected carries a failure, and the optional inside it is
    // empty when the resident path declines. Hence the double dereference further down.
    ASSERT_TRUE(resident->has_value());
    EXPECT_EQ(asked, 2);
    WholeDecoderStepOutput whole = value_or_fail(prefill_whole_decoder_single(rt, rows, count, kRopeBase));
    EXPECT_LE(relative_to_peak(**resident, last_row_of(whole.hidden, d)), 3e-3);

    // A cancel before the first chunk runs nothing, and host mode declines.
    QwenDecoderRuntime fresh = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    EXPECT_FALSE(prefill_whole_decoder_hidden(fresh, rows, count, host, span, span, kRopeBase, [] { return true; }).has_value());
    // No graph was installed, which shows that the cancel was asked about before any graph was
    // built.
    EXPECT_EQ(fresh.reuse_graph, nullptr);
    fresh.host_only = true;
    auto declined = prefill_whole_decoder_hidden(fresh, rows, count, host, span, span, kRopeBase, {});
    // Declining is a success with an empty optional, not an error, so a caller can tell "take
    // another path" from "this failed".
    ASSERT_TRUE(declined.has_value());
    EXPECT_FALSE(declined->has_value());
}

// Gives bad input to the three resident entry points and compares the texts. Two runtimes are
// needed: one with a device token embedding, so that token prompts get as far as their own checks,
// and one without.
TEST(QwenResidentPrefill, RefusalsNameWhatIsWrong) {
    testing::TempDir dir;
    QwenDecoderRuntimeOptions options;
    // Asked for explicitly here; the plain runtime below goes without it and shows the refusal and
    // the decline that follow.
    options.device_token_embedding = true;
    auto with_embedding = load_tiny_pack_with(write_tiny_pack(dir, kQwen3, WeightType::F32), kQwen3, options);
    ASSERT_TRUE(with_embedding.has_value()) << with_embedding.error().message;
    QwenDecoderRuntime plain = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    const std::uint64_t d = plain.geometry.d_model;
    const std::vector<float> rows(8 * d, 0.25f), two_audio(2 * d, 0.5f), one_audio(d, 0.5f);
    // Eight valid ids for the chunk cases, and one id that lies outside the vocabulary.
    const std::vector<std::uint32_t> ids(8, 3), vocab_id{128};
    // These positions are in range for the prompts they go with, so they are wrong for their order
    // alone: one pair repeats a position, the other runs backwards.
    const std::uint64_t same[2] = {3, 3}, falling[2] = {5, 2}, ten_ten[2] = {10, 10};
    // 15 against the planned 16 positions. The two capacities must be equal, not merely large
    // enough for the 8 rows.
    const QwenHostKvCache host = empty_cache(plain, 16), short_host = empty_cache(plain, 15);
    QwenHostKvCache one_layer = host;
    one_layer.pop_back();
    // Twelve ids, so that position 10 exists and [10, 10] is refused as a duplicate and not as out
    // of range.
    const std::vector<std::uint32_t> long_ids(12, 1);
    const std::string U = "ggml cpu graph input tensors are unsupported: ";
    using Run = std::function<std::expected<void, GgmlCpuGraphError>()>;
    // Packs one chunk call into a callable for the table. rt is held by reference and the input by
    // value, but the input is made of spans, so the arrays above must stay alive until the loop
    // has run.
    auto chunk = [&](QwenDecoderRuntime& rt, ResidentPrefillInput in, std::uint64_t count, std::uint64_t history, std::uint64_t span) {
        return [&rt, in, count, history, span]() -> std::expected<void, GgmlCpuGraphError> {
            auto r = prefill_whole_decoder_resident_chunk(rt, in, count, history, span, kRopeBase, true);
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    // The entry points return different success types. This throws the value away and keeps the
    // error, so that one table can hold them all.
    auto drop = [](auto r) -> std::expected<void, GgmlCpuGraphError> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Case {
        const char* name;
        Run run;
        std::string text;
    };
    // Some cases also fix the order of checks. "ids short" runs on the runtime without an
    // embedding, yet the id count is reported first. "position count" passes the duplicate pair
    // [10, 10] with one audio row, and the count is reported, not the duplicate. In "span short" 4
    // earlier positions and 8 new ones need 12, one more than the 11 given.
    const Case cases[] = {
        {"one layer short", [&] { return drop(prefill_whole_decoder_hidden(plain, rows, 8, one_layer, 16, 16, kRopeBase, {})); },
         "whole-decoder layer/cache count mismatch"},
        {"other capacity", [&] { return drop(prefill_whole_decoder_hidden(plain, rows, 8, short_host, 16, 16, kRopeBase, {})); },
         "whole-decoder host KV span does not match planned logical capacity"},
        {"no rows", [&] { return drop(prefill_whole_decoder_hidden(plain, {}, 0, host, 16, 16, kRopeBase, {})); },
         "whole-decoder resident prefill token count must be positive"},
        {"rows short", [&] { return drop(prefill_whole_decoder_hidden(plain, std::span(rows).first(7 * d), 8, host, 16, 16, kRopeBase, {})); },
         "whole-decoder resident prefill hidden width mismatch"},
        {"span short", chunk(plain, {false, rows, {}, {}, {}}, 8, 4, 11), "whole-decoder resident prefill max-position span is too small"},
        {"chunk rows short", chunk(plain, {false, std::span(rows).first(d), {}, {}, {}}, 8, 0, 16),
         "whole-decoder resident prefill hidden width mismatch"},
        {"ids short", chunk(plain, {true, {}, std::span(ids).first(7), {}, {}}, 8, 0, 16),
         "whole-decoder token prefill requires one token-id row per token"},
        {"audio width", chunk(plain, {true, {}, ids, std::span(one_audio).first(d - 1), {}}, 8, 0, 16),
         "whole-decoder token prefill audio row width mismatch"},
        {"audio [3, 3]", chunk(plain, {true, {}, ids, two_audio, same}, 8, 0, 16), "whole-decoder token prefill audio positions are invalid"},
        {"audio [5, 2]", chunk(plain, {true, {}, ids, two_audio, falling}, 8, 0, 16), "whole-decoder token prefill audio positions are invalid"},
        {"no device embedding", chunk(plain, {true, {}, ids, {}, {}}, 8, 0, 16), "whole-decoder token prefill requires a device token embedding"},
        {"id past vocabulary", chunk(*with_embedding, {true, {}, vocab_id, {}, {}}, 1, 0, 16),
         "whole-decoder token prefill token id exceeds vocabulary"},
        {"no tokens", [&] { return drop(prefill_whole_decoder_tokens(*with_embedding, {}, host, 16, 16, kRopeBase, {})); },
         "whole-decoder resident token prefill requires at least one token"},
        {"positions [10, 10]",
         [&] { return drop(prefill_whole_decoder_tokens(*with_embedding, {long_ids, two_audio, {ten_ten, ten_ten + 2}}, host, 16, 16, kRopeBase, {})); },
         "whole-decoder resident token prefill audio positions must be sorted, unique, and in range"},
        {"position count",
         [&] { return drop(prefill_whole_decoder_tokens(*with_embedding, {long_ids, one_audio, {ten_ten, ten_ten + 2}}, host, 16, 16, kRopeBase, {})); },
         "whole-decoder resident token prefill audio position count mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), U + c.text);
    }
    // Without a device embedding, or on the CPU class for the device prompt, they decline unasked.
    auto tokens = prefill_whole_decoder_tokens(plain, {}, host, 16, 16, kRopeBase, {});
    // The same empty prompt is an error in the "no tokens" case above. Here the runtime has no
    // device embedding, so it declines before looking at the prompt.
    ASSERT_TRUE(tokens.has_value());
    EXPECT_FALSE(tokens->has_value());
    // One audio row with no ids and no positions does not fit together, but on the CPU class the
    // input is not examined.
    auto prompt = materialize_device_prompt(*with_embedding, {}, one_audio, {});
    ASSERT_TRUE(prompt.has_value());
    EXPECT_FALSE(prompt->has_value());
}

// Compares the device token paths with host results in three stages: building the prompt rows, a
// short prefill followed by a token step and a hidden-row step on the same planes, and a prompt
// long enough for two chunks.
TEST(QwenResidentPrefill, DevicePathsOnASimulatedGpuEqualTheHostPaths) {
    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    ggml_runtime::test::on_own_thread([&] {
        testing::TempDir dir;
        QwenDecoderRuntimeOptions options;
        options.backend = BackendClass::Gpu;
        // Puts the logits head inside the graph, which is why the token step below returns logits
        // and no hidden row.
        options.graph_logits = true;
        auto loaded = load_tiny_pack_with(write_tiny_pack(dir, kQwen3, WeightType::F32), kQwen3, options);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        QwenDecoderRuntime& rt = *loaded;
        // The options never asked for a device embedding; the GPU class brings it by itself. The
        // token paths below would decline without it.
        ASSERT_NE(rt.device_token_embedding, nullptr);
        const TinyWeights w = tiny_weights(kQwen3);
        // Two positions beyond the prompt: one for the token step, one for the serial step.
        const std::uint64_t d = rt.geometry.d_model, span = kPrompt + 2;
        const std::vector<float>& table = w.find("token_embd.weight")->values;
        std::vector<std::uint32_t> ids;
        std::vector<float> embedded;
        // Builds the host's version of the embedding lookup next to the ids: id n takes the values
        // from n * d up to (n + 1) * d of the table. Steps of 37 modulo the vocabulary spread the
        // ids out, so a wrong row is unlikely to go unnoticed.
        for (std::uint64_t i = 0; i < kPrompt; ++i) {
            ids.push_back(static_cast<std::uint32_t>((i * 37 + 5) % rt.geometry.vocab_size));
            embedded.insert(embedded.end(), table.begin() + ids.back() * d, table.begin() + (ids.back() + 1) * d);
        }
        const std::uint64_t audio_at[2] = {3, 9};
        const std::span<const float> audio(w.prompt.data(), 2 * d);
        // The host reference: the embedded rows with those at positions 3 and 9 replaced by the
        // two audio rows.
        auto spliced = splice_prompt_audio_embeddings(kPrompt, audio_at, d, embedded, audio);
        ASSERT_TRUE(spliced.has_value());

        auto on_device = materialize_device_prompt(rt, ids, audio, audio_at);
        ASSERT_TRUE(on_device.has_value()) << on_device.error().to_string();
        ASSERT_TRUE(on_device->has_value());
        // Exact equality, unlike the tolerances elsewhere: the f32 rows are looked up and put in
        // place, not computed, so nothing may round.
        EXPECT_EQ(**on_device, spliced->rows);
        // The same positions in falling order. They are refused, not sorted, because the audio
        // rows are matched to positions by index.
        const std::uint64_t reversed[2] = {9, 3};
        EXPECT_EQ(materialize_device_prompt(rt, ids, audio, reversed).error().to_string(),
                  "ggml cpu graph input tensors are unsupported: whole-decoder device prompt audio positions are invalid");

        WholeDecoderStepOutput whole = value_or_fail(prefill_whole_decoder_single(rt, spliced->rows, kPrompt, kRopeBase));
        QwenHostKvCache cache = empty_cache(rt, span);
        // The prompt's history is kept for the host steps further down, which serve as the
        // reference for the two device steps.
        ASSERT_TRUE(append_step_kv(cache, whole, 0, kPrompt).has_value());
        auto last = prefill_whole_decoder_tokens(rt, {ids, {audio.begin(), audio.end()}, {audio_at, audio_at + 2}}, cache, span, span, kRopeBase, {});
        ASSERT_TRUE(last.has_value()) << last.error().to_string();
        ASSERT_TRUE(last->has_value());
        EXPECT_LE(relative_to_peak(**last, last_row_of(whole.hidden, d)), 3e-3);

        // A token step on the planes the prefill wrote, its logits from the graph's own head.
        const std::uint32_t next[1] = {17};
        // The first free position, directly after the prompt.
        const std::uint64_t at[1] = {kPrompt};
        WholeDecoderStepOutput step = value_or_fail(decode_step_whole_decoder(rt, std::span<const std::uint32_t>(next), at, 1, kRopeBase, span, std::nullopt));
        ASSERT_TRUE(step.logits.has_value());
        // Logits stand in for the hidden row here, so code that reads a step's result has to look
        // at which of the two is present.
        EXPECT_TRUE(step.hidden.empty());
        // The host step takes a row, not an id, so it is given row 17 of the table, the embedding
        // of the token in next.
        const std::span<const float> next_row(table.data() + 17 * d, d);
        WholeDecoderStepOutput host = value_or_fail(decode_step_whole_decoder_host(rt, next_row, kPrompt, cache, kRopeBase));
        auto host_logits = qwen_decoder_logits(rt, host.hidden);
        ASSERT_TRUE(host_logits.has_value());
        EXPECT_LE(relative_to_peak(*step.logits, *host_logits), 3e-3);
        // Brings the host cache to kPrompt + 1 positions for the next host step. The device planes
        // already hold that position from the token step.
        ASSERT_TRUE(append_step_kv(cache, host, kPrompt, 1).has_value());
        // The serial step turns the token graph into a hidden-row graph over the same planes.
        const std::span<const float> row(w.prompt.data() + 5 * d, d);
        // This position needs the history of both the prefill and the token step. A match with the
        // host shows that the planes kept it when the graph's input changed from tokens to rows.
        const std::vector<float> serial = value_or_fail(decode_step_whole_decoder_serial(rt, row, kPrompt + 1, cache, span, span, kRopeBase)).hidden;
        WholeDecoderStepOutput host_next = value_or_fail(decode_step_whole_decoder_host(rt, row, kPrompt + 1, cache, kRopeBase));
        EXPECT_LE(relative_to_peak(serial, host_next.hidden), 3e-3);

        // Two chunks, the audio row at 256 being the second chunk's first row.
        const std::uint64_t long_count = 300;
        std::vector<std::uint32_t> long_ids;
        std::vector<float> long_rows;
        // The same pairing of ids and table rows as above, for 300 positions.
        for (std::uint64_t i = 0; i < long_count; ++i) {
            long_ids.push_back(static_cast<std::uint32_t>((i * 11 + 2) % rt.geometry.vocab_size));
            long_rows.insert(long_rows.end(), table.begin() + long_ids.back() * d, table.begin() + (long_ids.back() + 1) * d);
        }
        // One audio row falls in the first chunk and two in the second, where 256 and 299 become
        // rows 256 - 256 = 0 and 299 - 256 = 43. The last is also the prompt's final position,
        // whose hidden row is compared below.
        const std::uint64_t long_at[3] = {10, 256, 299};
        const std::span<const float> long_audio(w.prompt.data(), 3 * d);
        auto long_spliced = splice_prompt_audio_embeddings(long_count, long_at, d, long_rows, long_audio);
        ASSERT_TRUE(long_spliced.has_value());
        WholeDecoderStepOutput long_whole = value_or_fail(prefill_whole_decoder_single(rt, long_spliced->rows, long_count, kRopeBase));
        // Capacity equal to the prompt length, so the second chunk fills the planes to their last
        // position. The earlier planes, with kPrompt + 2 positions, are too short for this prompt.
        const QwenHostKvCache long_cache = empty_cache(rt, long_count);
        const QwenTokenPrompt long_prompt{long_ids, {long_audio.begin(), long_audio.end()}, {long_at, long_at + 3}};
        auto long_last = prefill_whole_decoder_tokens(rt, long_prompt, long_cache, long_count, long_count, kRopeBase, {});
        ASSERT_TRUE(long_last.has_value()) << long_last.error().to_string();
        // The chunked result is compared with a prefill of all 300 rows at once, so a wrong offset
        // in the second chunk's history or audio positions would show here.
        EXPECT_LE(relative_to_peak(**long_last, last_row_of(long_whole.hidden, d)), 3e-3);
    });
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
