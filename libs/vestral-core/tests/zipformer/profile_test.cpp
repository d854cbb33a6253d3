// The profile switch's values, the form of a profile line, the lines the encoder writes over
// chunks (a graph's build is reported once, with the runner it reuses, and every chunk reports its
// upload, compute and total) and the utterance's closing lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "checkpoint_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "models/xasr_zipformer/encoder/encoder_runtime.h"
#include "models/xasr_zipformer/encoder/profile.h"
#include "models/xasr_zipformer/executor/utterance.h"

namespace vestral::models::xasr_zipformer {
namespace {

TEST(XasrProfile, TheSwitchAndTheLine) {
    const std::pair<std::optional<std::string_view>, bool> values[] = {
        {std::nullopt, false}, {"", false}, {"  ", false}, {"0", false}, {" FALSE ", false}, {"fAlse", false},
        {"\xff", false},       {"1", true},  {"yes", true}, {"no", true}, {" 00 ", true}};
    for (auto [value, on] : values) EXPECT_EQ(xasr_profile_switch(value), on) << (value ? *value : "unset");
    EXPECT_EQ(xasr_profile_line("encoder_chunk", 1.23456, "chunk=0"), "vestral_xasr_profile stage=encoder_chunk elapsed_ms=1.235 chunk=0\n");
    ::testing::internal::CaptureStderr();
    xasr_profile_stage("fbank", std::nullopt, "never formatted");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Each profile line's stage and detail, its time left out, one line each.
std::string stages_and_details(const std::string& written) {
    std::istringstream lines(written);
    std::string line, out;
    const std::string prefix = "vestral_xasr_profile stage=";
    while (std::getline(lines, line)) {
        if (!line.starts_with(prefix)) continue;
        const std::size_t elapsed = line.find(" elapsed_ms="), detail = line.find(' ', elapsed + 1);
        out += line.substr(prefix.size(), elapsed - prefix.size()) + line.substr(detail) + "\n";
    }
    return out;
}

// The switch is read once per process, so the chunks run in a fresh one that turns it on first.
using EncoderProfile = test::TorchFolder;

TEST_F(EncoderProfile, AGraphIsReportedBuiltOnceAndEveryChunkItsSteps) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            ::setenv("VESTRAL_XASR_PROFILE", "1", 1);
            ::setenv("VESTRAL_GGML_USE_SCHEDULER", "1", 1);
            test::OpenedPack pack(test::imported_pack("f32"));
            auto runtime = build_xasr_encoder_runtime(*pack.source, *pack.reader, pack.geometry, ggml_runtime::GraphBackendKind::Cpu);
            if (!runtime) std::exit(2);
            const std::uint64_t rows = pack.geometry.decode_chunk_len + kXasrChunkLookahead;
            const std::vector<float> window((rows + 2) * 80, 0.5f);
            ::testing::internal::CaptureStderr();
            auto first = run_xasr_encoder_chunk(**runtime, std::span(window).first(rows * 80), rows, nullptr);
            auto second = first ? run_xasr_encoder_chunk(**runtime, std::span(window).first(rows * 80), rows, &first->state) : first;
            // Another window shape: a new graph on the same runner.
            auto longer = second ? run_xasr_encoder_chunk(**runtime, window, rows + 2, nullptr) : second;
            const std::string written = ::testing::internal::GetCapturedStderr();
            if (!longer) std::exit(3);
            std::fputs(stages_and_details(written).c_str(), stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^encoder_graph_runner_reuse frames=45 dim=80 capture_caches=true backend=Cpu scheduler=true\n"
        "encoder_graph_build frames=45 output_frames=8 output_specs=14 layers=2 persistent_ops=true prepared=true\n"
        "encoder_graph_upload frames=45 output_frames=8 output_specs=14 layers=2 static=true\n"
        "encoder_graph_compute frames=45 output_frames=8 output_specs=14\n"
        "encoder_graph_total frames=45 output_frames=8 capture_caches=true\n"
        "encoder_graph_upload frames=45 output_frames=8 output_specs=14 layers=2 static=false\n"
        "encoder_graph_compute frames=45 output_frames=8 output_specs=14\n"
        "encoder_graph_total frames=45 output_frames=8 capture_caches=true\n"
        "encoder_graph_runner_reuse frames=47 dim=80 capture_caches=true backend=Cpu scheduler=true\n"
        "encoder_graph_build frames=47 output_frames=[0-9]+ output_specs=14 layers=2 persistent_ops=true prepared=true\n"
        "encoder_graph_upload frames=47 output_frames=[0-9]+ output_specs=14 layers=2 static=true\n"
        "encoder_graph_compute frames=47 output_frames=[0-9]+ output_specs=14\n"
        "encoder_graph_total frames=47 output_frames=[0-9]+ capture_caches=true\n$");
}

// Decodes the reference utterance with profiling on, then prints its closing profile lines and the
// counts the decode state holds; exits 0 once they are written.
[[noreturn]] void print_utterance_close() {
    ::setenv("VESTRAL_XASR_PROFILE", "1", 1);
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    if (!source) std::exit(2);
    auto opened = quote_xasr_pack(*source);
    if (!opened) std::exit(2);
    auto runtime = build_xasr_prepared_runtime(*opened, *source, ggml_runtime::GraphBackendKind::Cpu);
    if (!runtime) std::exit(2);
    ::testing::internal::CaptureStderr();
    auto state = decode_xasr_utterance(*runtime, test::reference()["utt.samples"].values);
    const std::string written = ::testing::internal::GetCapturedStderr();
    if (!state) std::exit(3);
    // The closing lines: the greedy searches of every chunk, then the whole decode.
    std::istringstream lines(stages_and_details(written));
    std::string closing;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("greedy") || line.starts_with("decode_total")) closing += line + "\n";
    }
    std::fprintf(stderr, "%schunks=%llu tokens=%zu encoder_frames=%llu\n", closing.c_str(), static_cast<unsigned long long>(state->chunk_index),
                 state->emissions.tokens.size(), static_cast<unsigned long long>(state->encoder_frames));
    std::exit(0);
}

// An utterance ends on one line for the greedy searches of all its chunks, with their tokens, and
// one with the chunks it decoded and the encoder frames they gave: the reference clip's seven
// chunks of eight frames.
TEST_F(EncoderProfile, AnUtteranceEndsOnItsChunkAndFrameCounts) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(print_utterance_close(), ::testing::ExitedWithCode(0),
                "^greedy chunks=7 new_tokens=146\ndecode_total chunks=7 encoder_frames=56\nchunks=7 tokens=146 encoder_frames=56\n$");
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
