// The decoder-state arithmetic from audio length to key-value rows and bytes.
#include <gtest/gtest.h>

#include "models/granite_speech/decoder/state_topology.h"

namespace vestral::models::granite_speech {
namespace {

// 2 layers, 2 key-value heads of 8: 128 bytes a row.
GraniteStateQuoteParams params(std::uint64_t text_positions, std::uint64_t window = 15, std::uint64_t downsample = 5, bool resident = false) {
    return {2, 2, 8, window, downsample, text_positions, resident};
}

registry::DecoderInvocationShape shape(std::uint64_t samples, std::uint32_t rate = 16000) { return {samples, rate, 1}; }

TEST(GraniteStateTopology, CountsAudioTokensPromptAndRows) {
    struct Case {
        std::uint64_t samples, text;
        bool resident;
        std::uint64_t rows;
    };
    // 160 samples: one stacked frame, one window, 3 tokens. 16000: 50 stacked frames, 4 windows, 12
    // tokens. 3840 prompt positions are the most the cap allows (3 audio + 3837 text). 381 s: 19050
    // stacked frames, 1270 windows, 3810 tokens.
    for (const Case& c : {Case{160, 10, false, 3 + 10 + 255}, Case{16000, 10, true, 12 + 10 + 255}, Case{160, 3837, false, 4095},
                          Case{6096000, 0, false, 3810 + 255}}) {
        auto t = granite_decoder_state_topology(params(c.text, 15, 5, c.resident), shape(c.samples));
        ASSERT_TRUE(t) << t.error().to_string();
        ASSERT_EQ(t->size(), 1u);
        const auto& a = (*t)[0];
        EXPECT_EQ(a.state_id, "granite-speech.decoder.self_kv");
        EXPECT_EQ(a.positions, c.rows);
        EXPECT_EQ(a.hard_cap, 4096u);
        EXPECT_EQ(a.kind, registry::DecoderStateKind::SelfAttentionKv);
        const std::uint64_t bytes = 4 * c.rows * 8 * 2 * 2 * 2;
        EXPECT_EQ(a.bytes.host, c.resident ? 0 : bytes);
        EXPECT_EQ(a.bytes.resident, c.resident ? bytes : 0);
    }
}

TEST(GraniteStateTopology, Refusals) {
    struct Case {
        GraniteStateQuoteParams p;
        registry::DecoderInvocationShape s;
        std::string text;
    };
    const Case cases[] = {
        {params(10), shape(16000, 8000), "decoder topology requires 16000 Hz audio, got 8000 Hz"},
        {params(10), shape(6096001), "decoder invocation contains 6096001 samples, exceeding the family limit 6096000"},
        {params(10, 0, 5), shape(16000), "decoder-state capacity arithmetic attempted division by zero"},
        {params(10, 15, 4), shape(16000), "decoder-state topology is unavailable: granite projector window_size 15 is not divisible by downsample_rate 4"},
        {params(10), shape(159), "decoder-state topology is unavailable: granite-speech audio is too short to produce one stacked frame"},
        {params(3838), shape(160),
         "decoder state 'granite-speech.decoder.self_kv' semantic context requires prompt 3841 + generation 256 = 4097 positions, exceeding model cap 4096"},
        {params(~std::uint64_t{0}), shape(160), "decoder-state capacity arithmetic overflowed during granite prompt positions"},
    };
    for (const Case& c : cases) {
        auto t = granite_decoder_state_topology(c.p, c.s);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::models::granite_speech
