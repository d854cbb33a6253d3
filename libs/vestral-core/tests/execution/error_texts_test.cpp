/*
 * Compares the exact text of three error types, and the outcome of the session config check,
 * against tables of expected strings. Most rows build an error by position, kind first and then
 * the values its message uses, so reordering the fields of an error type changes what these rows
 * mean. Any change of wording or punctuation in a message has to be made here too.
 */
#include <gtest/gtest.h>

#include "execution/encoder_decoder_plan_error.h"
#include "execution/native_asr_error.h"
#include "execution/pinned_runtime_actor_error.h"

namespace vestral::execution {
namespace {

TEST(PinnedRuntimeActorError, Texts) {
    using K = PinnedRuntimeActorError::Kind;
    struct Case {
        PinnedRuntimeActorError error;
        const char* text;
    };
    // CheckoutPool and CheckoutSelfWait share one prefix, so only the detail tells them apart in
    // the text. The BuildPanicked row shows that an empty detail still leaves the colon and the
    // space after it. Kinds built without a detail print a fixed sentence.
    const Case cases[] = {
        {{K::CacheLockPoisoned}, "pinned runtime actor cache lock poisoned"},
        {{K::CheckoutPool, "exclusive owner pool lock poisoned"},
         "pinned runtime actor checkout pool failed: exclusive owner pool lock poisoned"},
        {{K::CheckoutSelfWait, "exclusive owner pool checkout would wait for an owner this thread has not returned (key sha256:aa)"},
         "pinned runtime actor checkout pool failed: exclusive owner pool checkout would wait for an owner this thread has not "
         "returned (key sha256:aa)"},
        {{K::WorkerSpawn, "Resource temporarily unavailable"},
         "pinned runtime actor worker spawn failed: Resource temporarily unavailable"},
        {{K::BuildPanicked, ""}, "pinned runtime actor build panicked: "},
        {{K::OperationPanicked, "<non-string panic payload>"},
         "pinned runtime actor operation panicked: <non-string panic payload>"},
        {{K::SelfCall}, "pinned runtime actor cannot synchronously call itself from its owner thread"},
        {{K::WorkerTerminated}, "pinned runtime actor worker terminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(NativeAsrError, Texts) {
    using K = NativeAsrError::Kind;
    struct Case {
        NativeAsrError error;
        const char* text;
    };
    // The message adds the closing full stop, so details are passed without one: "encoder.gguf"
    // becomes "... missing locally: encoder.gguf." The hardware target rows expect lower-case
    // names with hyphens, not the enum spelling. The phrase bias row takes two values, the model
    // family and the reason, and places them in different parts of the sentence. The backpressure
    // helper yields two nested prefixes, session failed and then backpressure exceeded, but still
    // a single full stop at the end.
    const Case cases[] = {
        {NativeAsrError::model_pack_unsupported("no vocab"), "Native ASR model pack is unsupported: no vocab."},
        {{K::AssetMissingLocally, "encoder.gguf"}, "Native ASR model asset is missing locally: encoder.gguf."},
        {NativeAsrError::hardware_target_unsupported(NativeHardwareTarget::IntelNpu),
         "Native ASR hardware target is unsupported: intel-npu."},
        {NativeAsrError::hardware_target_unsupported(NativeHardwareTarget::AppleSilicon),
         "Native ASR hardware target is unsupported: apple-silicon."},
        {{K::ProviderUnavailable, "offline"}, "Native ASR provider is unavailable: offline."},
        {{K::StreamingUnsupported, "whisper"}, "Backend 'whisper' does not support true streaming ASR."},
        {{K::VoiceIdRealtimeUnsupported},
         "Voice ID is available only for file transcription, not Native ASR realtime sessions."},
        {NativeAsrError::phrase_bias_unsupported("whisper", "no hotword path"),
         "Phrase bias / hotword boosting is not supported by the 'whisper' native model family (no hotword path). The "
         "request was rejected instead of silently ignoring phrase_bias."},
        {{K::ExecutionDeviceNotFound, "gpu:3"}, "Native ASR execution device was not found: gpu:3."},
        {{K::ExecutionDeviceNotExactlyAddressable, "two matches"},
         "Native ASR execution device is not exactly addressable: two matches."},
        {{K::ExecutionDeviceInitFailed, "driver"}, "Native ASR execution device failed to initialize: driver."},
        {{K::SessionClosed}, "Native ASR session is closed."},
        {native_asr_session_backpressure_error("audio frame queue reached max_queued_audio_frames"),
         "Native ASR session failed: Native ASR session backpressure exceeded: audio frame queue reached "
         "max_queued_audio_frames."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(NativeAsrSessionConfig, ChecksRunInOrder) {
    // A row's config gives sample rate, channel count, audio frame limit and event limit, in that
    // order. An empty text means the config is accepted.
    struct Case {
        NativeAsrSessionConfig config;
        std::optional<std::string> text;
    };
    const std::string prefix = "Native ASR session failed: invalid Native ASR streaming session config: ";
    // Several rows break more than one rule to show which check wins. With 48000 Hz and a frame
    // limit of 0, the sample rate is reported. With 2 channels and both limits at 0, the channel
    // count is reported. So the audio format is checked before the queue limits. The event limit
    // is inclusive: 4 passes and 3 fails.
    const Case cases[] = {
        {{16000, 1, 1, 4}, std::nullopt},
        {{16000, 1, 1, 3}, prefix + "max_queued_events must be at least 4."},
        {{16000, 1, 0, 4}, prefix + "max_queued_audio_frames must be greater than 0."},
        {{48000, 1, 0, 4}, prefix + "unsupported realtime audio sample rate 48000 Hz; expected 16000 Hz."},
        {{16000, 2, 0, 0}, prefix + "unsupported realtime audio channel count 2; expected mono."},
    };
    for (const auto& c : cases) {
        auto error = native_asr_session_config_check(c.config);
        // Stops the test if one side has a text and the other has none, so the dereference of the
        // expected text below is reached only when it exists.
        ASSERT_EQ(error.has_value(), c.text.has_value());
        if (error) {
            EXPECT_EQ(error->kind, NativeAsrError::Kind::SessionFailed);
            EXPECT_EQ(error->to_string(), *c.text);
        }
    }
}

TEST(EncoderDecoderPlanError, Texts) {
    using K = EncoderDecoderPlanError::Kind;
    constexpr auto self = KvStateKind::SelfAttentionKv;
    constexpr auto cross = KvStateKind::CrossAttentionKv;
    struct Case {
        EncoderDecoderPlanError error;
        const char* text;
    };
    // Fields are filled by position: kind, allocation name, axis, expected axis, detail, then up
    // to four numbers. Values a message does not use are filler needed to reach a later field,
    // such as the second "self" and the empty strings. The first two numbers are logical and
    // resident sizes in the span and limit messages, but planned and actual sizes in the shape
    // mismatches. The third is the hard cap and the fourth the runtime ceiling: 448, 512, 1024,
    // 256 reads as ceiling 256, logical 448, resident 512, hard cap 1024.
    const Case cases[] = {
        {{K::MissingPlannedDecoderState}, "encoder-decoder execution requires a planned decoder state"},
        {{K::MissingAllocation, "kv_self", self}, "encoder-decoder plan is missing allocation 'kv_self' for the SelfAttentionKv axis"},
        {{K::AllocationKindMismatch, "kv_cross", self, cross},
         "encoder-decoder allocation 'kv_cross' has kind SelfAttentionKv, expected CrossAttentionKv"},
        {{K::InvalidAllocation, "kv_self", self, self, "zero rows"}, "encoder-decoder allocation 'kv_self' is invalid: zero rows"},
        {{K::EmptyAxis, "", cross}, "encoder-decoder plan has an empty CrossAttentionKv axis"},
        {{K::ResidentSpanShort, "", self, self, "", 448, 256},
         "encoder-decoder SelfAttentionKv resident span does not cover logical span: logical=448, resident=256"},
        {{K::HardCapExceeded, "", self, self, "", 500, 512, 448},
         "encoder-decoder SelfAttentionKv plan exceeds hard cap 448: logical=500, resident=512"},
        {{K::LogicalShapeMismatch, "", cross, self, "", 1500, 1499},
         "encoder-decoder CrossAttentionKv logical shape mismatch: planned=1500, actual=1499"},
        {{K::ResidentShapeMismatch, "", cross, self, "", 1536, 1500},
         "encoder-decoder CrossAttentionKv resident shape mismatch: planned=1536, actual=1500"},
        {{K::RuntimeCeilingExceeded, "", self, self, "", 448, 512, 1024, 256},
         "encoder-decoder SelfAttentionKv plan exceeds runtime ceiling 256: logical=448, resident=512, planned hard cap=1024"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vestral::execution
