/*
 * Turns the audio of a Voice ID enrolment into signatures, one for each installed speaker pack.
 * read_enrolment_stretches decodes just the asked parts, hear_enrolment_speech keeps their speech
 * blocks and measures quality, and sign_speech embeds that speech. Each step returns either its
 * result or an EnrolmentRefusal carrying the HTTP status to answer with. Positions are counted in
 * samples at kEnrolmentSampleRate throughout, so the decoder's output has to be at that rate. The
 * fingerprint and route helpers stand apart from this path.
 */
#include "voice_id_enrolment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/sha256.h"
#include "speech_gate.h"
#include "vad/streaming.h"

namespace vestral::kernel {
namespace {

// Just under 1.0, so a sample at either end of the scale counts as clipped.
constexpr float kClipped = 32767.0f / 32768.0f;
// In decibels; both the value given when there is no noise to compare with and the cap on a
// measured ratio.
constexpr double kSnrWithoutNoise = 60.0;
// Embedded a window at a time: a graph over a longer one would hold more transient memory than the
// network's weights, and an average over windows is as steady a signature.
constexpr std::size_t kWindowSamples = 6 * voice_id::kEnrolmentSampleRate;
// A rest shorter than this gets no window of its own: 7 s of speech makes two windows of 3.5 s,
// while 6.9 s stays one window. A window can therefore pass kWindowSamples by less than a second.
constexpr std::size_t kMinWindowSamples = voice_id::kEnrolmentSampleRate;

// The sum of squares, not the mean; callers that want power divide by the length. It is summed in
// double so that small samples are not lost in a long sum.
double energy(std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return sum;
}

// A vector of zeros has no direction and comes back unchanged instead of being divided by zero.
std::vector<float> unit(std::vector<float> v) {
    const double norm = std::sqrt(energy(v));
    if (norm > 0) {
        for (float& x : v) x = static_cast<float>(x / norm);
    }
    return v;
}

// A stretch's first and end sample in audio of `samples` samples; times past any audio stay
// within the count's range.
std::pair<std::size_t, std::size_t> stretch_samples(const voice_id::Interval& stretch, std::size_t samples) {
    constexpr double kPastAnyAudio = 0x1p62;
    const auto at = [&](double sample) { return std::min(samples, static_cast<std::size_t>(std::min(sample, kPastAnyAudio))); };
    // The start rounds down and the end up, so partly covered samples are kept: 10.4 to 20.2 in
    // samples becomes 10 and 21.
    return {at(stretch.start * voice_id::kEnrolmentSampleRate), at(std::ceil(stretch.end * voice_id::kEnrolmentSampleRate))};
}

}  // namespace

// The placeholder stays in the text: this names a route, not the path of one request.
std::string_view enrolment_route(bool recorded_wav, bool for_person) {
    if (recorded_wav) return for_person ? "/v1/voice-id/persons/{person_id}/samples" : "/v1/voice-id/persons";
    return for_person ? "/v1/voice-id/persons/{person_id}/samples/from-audio" : "/v1/voice-id/persons/from-audio";
}

// Each field is preceded by its length, so "ab" then "c" differs from "a" then "bc". The length is
// hashed as the machine's own bytes, so fingerprints compare only between machines of the same
// byte order. Changing the order or set of fields changes every fingerprint.
std::string enrolment_fingerprint(bool recorded_wav, const std::optional<std::string>& person_id, const VoiceIdSampleForm& form) {
    Sha256 digest;
    auto field = [&](std::string_view text) {
        const std::uint64_t n = text.size();
        digest.update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
        digest.update(text);
    };
    field(recorded_wav ? "wav" : "media");
    field(person_id.value_or(""));
    for (const auto& text : {form.sample_label, form.notice_version, form.capture_method, form.device_class, form.input_route}) field(text);
    // A given text as "+" and the text, without a copy of it: it may be as large as the upload.
    auto marked = [&](std::optional<std::string_view> text) {
        // Absence is hashed as "-", an empty text as "+" and a given "-" as "+-", so the three
        // stay distinct.
        if (!text) return field("-");
        const std::uint64_t n = text->size() + 1;
        digest.update(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
        digest.update("+");
        digest.update(*text);
    };
    marked(form.display_name);
    marked(form.color_preference);
    marked(form.environment_hint);
    // Hashed in the order sent, so the same intervals reordered give another fingerprint. Their
    // count needs no field, because the audio is the one field after them.
    for (const VoiceInterval& i : form.intervals) field(fmt::format("{}-{}", i.start, i.end));
    field(form.source_audio.bytes);
    const Sha256Digest d = digest.finish();
    return sha256_hex(std::span<const unsigned char>(d.data(), d.size()));
}

// The spans borrow from `samples`, which must outlive them. There is one for each stretch, in the
// given order and unmerged; a stretch past the end gives an empty span. Starts must not be
// negative or lie after their ends.
std::vector<std::span<const float>> stretch_audio(std::span<const float> samples, std::span<const voice_id::Interval> stretches) {
    std::vector<std::span<const float>> out;
    for (const voice_id::Interval& stretch : stretches) {
        const auto [from, to] = stretch_samples(stretch, samples.size());
        out.push_back(samples.subspan(from, to - from));
    }
    return out;
}

std::expected<std::vector<std::vector<float>>, EnrolmentRefusal> read_enrolment_stretches(MediaDecoder& decoder,
                                                                                        std::span<const voice_id::Interval> asked,
                                                                                        const ggml_runtime::JobCancelToken& cancel) {
    // Merged before the audio's length is known: the cut to its end is where the decoding ends.
    auto merged = voice_id::enrolment_intervals(asked, std::numeric_limits<double>::infinity());
    if (!merged) return std::unexpected(EnrolmentRefusal{422, merged.error()});
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const voice_id::Interval& stretch : *merged) ranges.push_back(stretch_samples(stretch, std::numeric_limits<std::size_t>::max()));
    // Decoded to the last stretch's end and just past every asked start, no further: a stretch
    // after the audio is then refused as the whole file would have it, and the hours after the
    // stretches are never decoded.
    double latest_start = 0;
    for (const voice_id::Interval& i : asked) latest_start = std::max(latest_start, i.start);
    const std::size_t wanted = std::max(ranges.empty() ? 0 : ranges.back().second,
                                        stretch_samples({latest_start, latest_start}, std::numeric_limits<std::size_t>::max()).first + 1);
    constexpr std::size_t kReadSamples = static_cast<std::size_t>(kDecodeSampleRate) * 30;
    std::vector<std::vector<float>> out(ranges.size());
    std::size_t at = 0;    // the next sample's place in the audio
    std::size_t open = 0;  // the first stretch not yet read whole: their starts and ends both ascend
    // Goes on until every stretch is read whole and the position is strictly past the latest asked
    // start; the end of the audio breaks out earlier.
    while (open < ranges.size() || !(static_cast<double>(at) / voice_id::kEnrolmentSampleRate > latest_start)) {
        if (ggml_runtime::cancel_requested(cancel)) return std::unexpected(EnrolmentRefusal{409, std::string(kCanceledEnrolmentText)});
        // The last read is cut to end at `wanted`. The comparison also keeps the unsigned
        // difference from wrapping if rounding in the loop condition asks for more after that
        // point.
        auto window = decoder.read(wanted > at ? std::min(kReadSamples, wanted - at) : kReadSamples);
        if (!window) return std::unexpected(EnrolmentRefusal{400, std::move(window.error())});
        if (window->empty()) break;
        const std::size_t after = at + window->size();
        for (std::size_t k = open; k < ranges.size() && ranges[k].first < after; ++k) {
            // The overlap of stretch and window: with samples 100 to 200 read, a stretch of 150 to
            // 260 takes 50 samples now, and the next window continues it from 200.
            const std::size_t from = std::max(ranges[k].first, at), to = std::min(ranges[k].second, after);
            if (from < to) out[k].insert(out[k].end(), window->begin() + static_cast<std::ptrdiff_t>(from - at), window->begin() + static_cast<std::ptrdiff_t>(to - at));
        }
        while (open < ranges.size() && ranges[open].second <= after) ++open;
        at = after;
    }
    // The refusal of a stretch after the audio, once its length is known.
    if (auto cut = voice_id::enrolment_intervals(asked, static_cast<double>(at) / voice_id::kEnrolmentSampleRate); !cut) {
        return std::unexpected(EnrolmentRefusal{422, cut.error()});
    }
    return out;
}

std::expected<HeardSpeech, EnrolmentRefusal> hear_enrolment_speech(SpeechGate& detector, std::span<const std::span<const float>> stretches) {
    constexpr std::size_t hop = vad::kStreamVadHopSamples;
    HeardSpeech out;
    double speech_energy = 0, other_energy = 0, asked_seconds = 0;
    std::size_t speech_frames = 0, other_frames = 0, clipped = 0, counted = 0;
    for (const std::span<const float> audio : stretches) {
        // Length and clipping are counted over all the asked audio, not only over what turns out
        // to be speech.
        asked_seconds += static_cast<double>(audio.size()) / voice_id::kEnrolmentSampleRate;
        counted += audio.size();
        clipped += static_cast<std::size_t>(std::ranges::count_if(audio, [](float s) { return std::abs(s) >= kClipped; }));
        auto frames = detector.frame_probabilities(audio);
        if (!frames) return std::unexpected(EnrolmentRefusal{500, frames.error()});
        // The second condition stops at the audio's end if the detector gives more frames than the
        // samples fill; the last block may be shorter than a hop.
        for (std::size_t f = 0; f < frames->size() && f * hop < audio.size(); ++f) {
            const std::span<const float> block = audio.subspan(f * hop, std::min(hop, audio.size() - f * hop));
            // Overrides the detector: a block whose samples all stay below kDigitalSilence counts
            // as other audio, whatever its probability.
            const bool silent = std::ranges::all_of(block, [](float s) { return std::abs(s) < kDigitalSilence; });
            if ((*frames)[f] >= kSpeechProbability && !silent) {
                out.speech.insert(out.speech.end(), block.begin(), block.end());
                // Mean power per block, so a short last block weighs as much as a full one.
                speech_energy += energy(block) / static_cast<double>(block.size());
                ++speech_frames;
            } else {
                other_energy += energy(block) / static_cast<double>(block.size());
                ++other_frames;
            }
        }
    }
    const double seconds = static_cast<double>(out.speech.size()) / voice_id::kEnrolmentSampleRate;
    if (seconds < voice_id::kMinEnrollmentSpeechSeconds) {
        // Rounded down, so that a shortfall is not shown as enough: 9.97 s reads 9.9, not 10.0.
        return std::unexpected(EnrolmentRefusal{422, fmt::format("Voice ID enrollment needs at least {:g} seconds of speech; got {:.1f} seconds",
                                                                 voice_id::kMinEnrollmentSpeechSeconds, std::floor(seconds * 10) / 10)});
    }
    const double speech_power = speech_energy / static_cast<double>(std::max<std::size_t>(speech_frames, 1));
    const double other_power = other_energy / static_cast<double>(std::max<std::size_t>(other_frames, 1));
    out.quality.speech_seconds = seconds;
    // A power ratio of 100 gives 20 dB, and one of ten million would give 70 but is held to 60.
    // Nothing limits it below, so other audio louder than the speech gives a negative value.
    out.quality.snr_estimate =
        other_frames == 0 || other_power <= 0 ? kSnrWithoutNoise : std::min(kSnrWithoutNoise, 10.0 * std::log10(speech_power / other_power));
    out.quality.clipping_ratio = counted == 0 ? 0.0 : static_cast<double>(clipped) / static_cast<double>(counted);
    out.quality.vad_coverage = asked_seconds > 0 ? std::min(1.0, seconds / asked_seconds) : 0.0;
    out.quality.accepted_reason = fmt::format("speech {:.1f} s >= {:g} s", std::floor(seconds * 10) / 10, voice_id::kMinEnrollmentSpeechSeconds);
    return out;
}

std::expected<std::vector<voice_id::Signature>, EnrolmentRefusal> sign_speech(SpeakerModels& models,
                                                                             std::span<const InstalledSpeakerPack> installed,
                                                                             std::span<const float> speech,
                                                                             std::optional<std::chrono::seconds> idle_unload) {
    using K = speaker_packs::SpeakerEmbeddingError::Kind;
    auto refusal = [](const speaker_packs::SpeakerEmbeddingError& e) {
        // These two kinds are put down to the audio sent; any other failure answers as the service
        // being unavailable.
        const unsigned status = e.kind == K::AudioTooShort || e.kind == K::UnsupportedAudio ? 422 : 503;
        return std::unexpected(EnrolmentRefusal{status, e.to_string()});
    };
    // Equal windows of at most kWindowSamples; a short rest joins the window before it.
    const std::size_t windows = std::max<std::size_t>(1, (speech.size() + kWindowSamples - kMinWindowSamples) / kWindowSamples);
    std::vector<voice_id::Signature> out;
    for (const InstalledSpeakerPack& pack : installed) {
        auto embedder = models.embedder(pack);
        if (!embedder) return refusal(embedder.error());
        std::vector<float> sum;
        for (std::size_t w = 0; w < windows; ++w) {
            // Proportional bounds leave no gap or overlap and keep lengths within one sample of
            // each other: 10 samples in 3 windows split at 3 and 6.
            const std::size_t from = speech.size() * w / windows, to = speech.size() * (w + 1) / windows;
            auto embedding = (*embedder)->embed(speech.subspan(from, to - from), voice_id::kEnrolmentSampleRate);
            // A damaged pack gives NaN, infinities or only zeros: stored, such a signature would never match anyone.
            std::optional<std::string_view> damage;
            if (embedding && !std::ranges::all_of(*embedding, [](float x) { return std::isfinite(x); })) {
                damage = "the embedding holds values that are not finite numbers";
            } else if (embedding && std::ranges::all_of(*embedding, [](float x) { return x == 0.0f; })) {
                damage = "the embedding holds only zeros";
            }
            if (!embedding || damage) {
                // Reported on failure too, so that each embedder obtained is followed by this call
                // whichever way the loop ends.
                models.used(pack, idle_unload);
                if (damage) return std::unexpected(EnrolmentRefusal{503, damaged_embedder_text(pack, *damage)});
                // Reached only when there is no embedding, since damage is looked for only in one
                // that was returned.
                return refusal(embedding.error());
            }
            // Scaled before adding, so each window counts equally whatever its embedding's length:
            // (3, 4) adds as (0.6, 0.8).
            const std::vector<float> u = unit(std::move(*embedding));
            sum.resize(u.size());
            for (std::size_t i = 0; i < u.size(); ++i) sum[i] += u[i];
        }
        models.used(pack, idle_unload);
        // The sum is not divided by the number of windows, because scaling it to unit length
        // removes that factor. A later pack's failure discards the signatures gathered so far.
        out.push_back({pack.id, unit(std::move(sum))});
    }
    return out;
}

}  // namespace vestral::kernel
