// vestral-bench-decode: the decoding core's hot paths.
//   bpe_encode_text          byte-level BPE encode of ordinary multiscript text (bytes/s)
//   bpe_long_piece/N         one N-letter piece: ns_per_letter must stay flat from 1k to 100k letters
//   ctc_prefix_beam/N        frames/s at vocab 5,000 with 10 hotwords over N frames (flat in N)
//   phrase_words/N           N hot words of 3 words each against 32,000 word pieces (ms per request)
//   dolphin_hotword_ids/N    N hot words of 8 characters against 40,000 Dolphin pieces (ms per request)
//   phrase_bias_step/N       one step's hot-word boosts: N words of 1,024 ids that share long runs
//                            with the 1,024 generated ids (us per step)
//   phrase_bias_index/N      the prefix index of those N words, built once per request (ms)
//   greedy_pick_51865        one greedy token pick; pass_share = its time over one read of the row
//                            at the memory bandwidth measured in this run
// Full run: vestral-bench-decode; --smoke shortens the machine measurement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "decoding/ctc_prefix_beam.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "decoding/phrase_bias.h"
#include "decoding/phrase_bias_encoding.h"
#include "decoding/seq2seq_greedy.h"
#include "models/dolphin/decoder/hotwords.h"

namespace {

using namespace vestral::decoding;

bench::Machine g_machine;

std::vector<std::string> data_lines(const char* name) {
    std::ifstream in(std::string(VESTRAL_BENCH_DECODE_DATA) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const GgufBpeTokenizer& tokenizer() {
    static const GgufBpeTokenizer t = *build_bpe_tokenizer(data_lines("bpe_tokens.txt"), data_lines("bpe_merges.txt"), "Bench", "Bench");
    return t;
}

void bpe_encode_text(benchmark::State& state) {
    const std::string paragraph =
        "The quick brown fox doesn't jump over the lazy dog; they'll rest instead. In 2024 the river rose 12.5 metres.\n"
        "Der schnelle braune Fuchs springt \xC3\xBC" "ber den faulen Hund. "
        "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xEF\xBC\x8C "
        "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80  hello world, hello there!\n";
    std::string text;
    while (text.size() < (1 << 18)) text += paragraph;
    for (auto _ : state) benchmark::DoNotOptimize(encode_with_gguf_bpe_tokenizer(tokenizer(), text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void bpe_long_piece(benchmark::State& state) {
    std::mt19937 rng(7);
    std::string piece;
    for (int64_t i = 0; i < state.range(0); ++i) piece += static_cast<char>('a' + rng() % 26);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(encode_with_gguf_bpe_tokenizer(tokenizer(), piece));
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_letter"] = ns / static_cast<double>(state.iterations() * state.range(0));
}

void ctc_prefix_beam(benchmark::State& state) {
    constexpr std::size_t kVocab = 5000;
    const auto frame_count = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(11);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<std::vector<float>> rows(frame_count, std::vector<float>(kVocab));
    for (auto& row : rows) {
        for (auto& v : row) v = logit(rng);
        row[0] += 4.0f;  // blank-heavy, as real CTC output is
    }
    std::vector<std::span<const float>> frames(rows.begin(), rows.end());
    std::vector<PhraseBiasEntry> hotwords;
    for (int h = 0; h < 10; ++h) {
        std::vector<std::uint32_t> seq;
        for (int k = 0; k < 3; ++k) seq.push_back(1 + static_cast<std::uint32_t>(rng() % (kVocab - 1)));
        hotwords.push_back({{seq}, 1.5f});
    }
    CtcTextDecoder text = [](std::span<const std::uint32_t>) -> std::expected<std::string, std::string> { return std::string(); };
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_ctc_with_phrase_bias(CtcDecodeConfig{hotwords, kVocab, 0}, frames, text, {}));
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frame_count), benchmark::Counter::kIsIterationInvariantRate);
}

// The letters, then pieces of 2 to 7 letters, a tenth of them word-initial; the hot words are spelt from letters.
std::vector<std::string> bench_pieces(std::size_t count, std::mt19937& rng) {
    std::vector<std::string> pieces;
    for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
    while (pieces.size() < count) {
        std::string piece = rng() % 10 == 0 ? "\xE2\x96\x81" : "";
        for (std::size_t n = 2 + rng() % 6; n > 0; --n) piece += static_cast<char>('a' + rng() % 26);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string bench_word(std::size_t letters, std::mt19937& rng) {
    std::string word;
    for (; letters > 0; --letters) word += static_cast<char>('a' + rng() % 26);
    return word;
}

void phrase_words(benchmark::State& state) {
    std::mt19937 rng(5);
    PieceVocabulary vocabulary;
    for (const auto& piece : bench_pieces(32000, rng)) vocabulary.try_emplace(piece, static_cast<std::uint32_t>(vocabulary.size()));
    std::vector<std::string> phrases;
    for (auto n = state.range(0); n > 0; --n) phrases.push_back(bench_word(6, rng) + " " + bench_word(5, rng) + " " + bench_word(7, rng));
    for (auto _ : state) {
        for (const auto& phrase : phrases) benchmark::DoNotOptimize(encode_phrase_bias_words(phrase, vocabulary, "Bench"));
    }
}

void dolphin_hotword_ids(benchmark::State& state) {
    std::mt19937 rng(7);
    auto vocabulary = bench_pieces(40000, rng);
    std::rotate(vocabulary.begin(), vocabulary.begin() + 26, vocabulary.end());  // characters spread through the table
    vocabulary.emplace_back("<unk>");
    std::vector<std::string> phrases;
    for (auto n = state.range(0); n > 0; --n) phrases.push_back(bench_word(8, rng));
    for (auto _ : state) benchmark::DoNotOptimize(vestral::models::dolphin::tokenize_dolphin_hotwords(phrases, vocabulary));
}

// Words of one repeated id and their own last id, after the same run of that id ended by another:
// a word's every prefix matches the generated ids up to their last.
std::vector<PhraseBiasEntry> overlapping_hotwords(std::size_t count) {
    std::vector<PhraseBiasEntry> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint32_t> ids(1024, 1);
        ids.back() = 3 + static_cast<std::uint32_t>(i);
        out.push_back({{std::move(ids)}, 1.5f});
    }
    return out;
}

void phrase_bias_step(benchmark::State& state) {
    const PhraseBias bias(overlapping_hotwords(static_cast<std::size_t>(state.range(0))));
    std::vector<float> row(51865, 0.0f);
    std::vector<std::uint32_t> generated(1024, 1);
    generated.back() = 2;
    for (auto _ : state) {
        bias.apply(row, generated);
        benchmark::DoNotOptimize(row.data());
    }
}

void phrase_bias_index(benchmark::State& state) {
    const auto entries = overlapping_hotwords(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(PhraseBias(entries));
}

void greedy_pick(benchmark::State& state) {
    constexpr std::size_t kVocab = 51865;
    std::mt19937 rng(3);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    std::vector<float> row(kVocab);
    for (auto& v : row) v = logit(rng);
    Seq2SeqGreedyRequest request;
    request.prompt_tokens = {50258, 50259, 50359, 50363};
    request.suppressed_ids = {50258, 50359, 50363, 50361, 50259};
    request.vocab_size = kVocab;
    request.max_generated_tokens = 224;
    request.eot_token_id = 50257;
    const auto stops = collect_stop_token_ids(request);
    const std::vector<std::uint32_t> generated = {400, 401};
    double pick_ns = 0;
    for (auto _ : state) {
        Seq2SeqStepLogits step{row, std::nullopt};  // the pick owns its row; the copy is not timed
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(select_greedy_token(request, generated, 3, std::move(step), stops, {}));
        pick_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    const double pass_ns = static_cast<double>(kVocab * sizeof(float)) / g_machine.read_gbs_1;  // bytes / (GB/s) = ns
    state.counters["pick_us"] = pick_ns / static_cast<double>(state.iterations()) / 1000.0;
    state.counters["pass_share"] = pick_ns / static_cast<double>(state.iterations()) / pass_ns;
}

}  // namespace

BENCHMARK(bpe_encode_text)->Unit(benchmark::kMillisecond);
BENCHMARK(bpe_long_piece)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ctc_prefix_beam)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(phrase_words)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(dolphin_hotword_ids)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(phrase_bias_step)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(phrase_bias_index)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(greedy_pick)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    bool smoke = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    g_machine = bench::measure_machine(smoke);
    std::printf("machine: read bandwidth %.1f GB/s (one thread)\n", g_machine.read_gbs_1);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
