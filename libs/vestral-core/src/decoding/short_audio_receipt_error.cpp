/*
 * Turns a short-audio receipt error into one line of text. The kind selects the message and also
 * decides what the shared fields mean, so whoever builds an error has to fill them as the matching
 * case reads them.
 */
#include "decoding/short_audio_receipt_error.h"

#include <fmt/format.h>

#include "arch/debug_form.h"

namespace vestral::decoding {

// The meaning of first and second shifts with the kind: first may be a field name, an expected
// value, a received value or a reason. Swapping them still compiles and gives a misleading
// message, so check the case here before building an error.
std::string ShortAudioReceiptError::to_string() const {
    using K = Kind;
    // Quotes received text, which sets an empty or odd value apart from the words around it; field
    // names are put between backticks instead.
    const auto q = [](const std::string& s) { return arch::debug_quoted(s); };
    switch (kind) {
        case K::SchemaMismatch: return fmt::format("short-audio receipt schema must be {}, got {}", first, q(second));
        case K::EmptyField: return fmt::format("short-audio receipt field `{}` must be non-empty", first);
        // The field name is part of the message here, so first carries the received digest. In
        // CorrectnessDigestInvalid, first is the name of the digest and second the value.
        case K::PackContentDigestInvalid:
            return fmt::format("short-audio receipt pack.content_sha256 must be 64 lowercase hex chars, got {}", q(first));
        case K::AudioDigestInvalid: return fmt::format("short-audio receipt audio.sha256 must be 64 lowercase hex chars, got {}", q(first));
        case K::TranscriptDigestInvalid:
            return fmt::format("short-audio receipt transcript.text_sha256 must be 64 lowercase hex chars, got {}", q(first));
        // The expected schema is spelled out in this text, unlike SchemaMismatch, which takes it
        // from first; a change of the evidence schema has to be made here too.
        case K::EvidenceSchemaMismatch:
            return fmt::format(
                "short-audio receipt correctness evidence schema must be vestral.short-audio-receipt.evidence.v1, got {}", q(first));
        case K::CorrectnessFieldInvalid: return fmt::format("short-audio receipt correctness field `{}` is invalid: {}", first, q(second));
        case K::CorrectnessDigestInvalid:
            return fmt::format("short-audio receipt correctness digest `{}` must be 64 lowercase hex chars, got {}", first, q(second));
        case K::EvidenceClassFailed: return fmt::format("short-audio receipt correctness evidence class `{}` did not pass: {}", first, second);
        case K::PlacementEvidenceMissing: return "short-audio receipt placement evidence requires observed_placement";
        case K::TokenTranscriptEvidenceIncomplete: return "short-audio receipt token-transcript evidence is incomplete";
        case K::TokenMarginSummaryInvalid: return "short-audio receipt token top-k or margin summary is invalid";
        case K::OutputPlanOracleMismatch: return "short-audio receipt output plan and family oracle do not match";
        case K::EvidenceBindingMismatch: return "short-audio receipt evidence binding does not match the outer receipt";
        case K::CoreCommitInvalid: return fmt::format("short-audio receipt core_commit must be a 40-hex git sha, got {}", q(first));
        case K::RtfSamplesMissing: return "short-audio receipt rtf_median requires non-empty rtf_samples when present";
        // Both medians arrive as text already, so their rounding is settled where the error is
        // built.
        case K::RtfMedianMismatch: return fmt::format("short-audio receipt rtf_median {} does not match samples median {}", first, second);
        case K::MetricInvalid: return fmt::format("short-audio receipt metric `{}` must be finite and non-negative, got {}", first, second);
        case K::MeasurementMethodMismatch:
            return fmt::format("short-audio receipt RTF samples require measurement_method={}, got {}", first,
                               actual_method ? "Some(" + q(*actual_method) + ")" : std::string("None"));
        case K::PathHashFailed: return fmt::format("could not hash path {}: {}", first, second);
        case K::DecodeDiagnosticsMissing:
            return "short-audio receipt decode_diagnostics is required and must bind output_plan and reuse_mode";
        case K::NoTokenSteps: return "short-audio receipt native seq2seq decode produced no token steps";
        // These two limit cases read the numeric fields instead of the strings, limit first: a
        // limit of 100 and a count of 101 read as "exceed 100 steps, got 101".
        case K::TooManyDecodeSteps: return fmt::format("short-audio receipt decode diagnostics exceed {} steps, got {}", limit, count);
        case K::TooManyEncoderDecoderSplits:
            return fmt::format("short-audio receipt decode diagnostics exceed {} encoder/decoder splits, got {}", limit, count);
        case K::DecodeDiagnosticsDigestInvalid:
            return fmt::format("short-audio receipt decode diagnostics field `{}` must be 64 lowercase hex chars, got {}", first, q(second));
        case K::ExecutionProjectionInconsistent:
            return fmt::format("short-audio receipt execution projection is internally inconsistent: {}", first);
        case K::PrivacySafeFieldInvalid: return fmt::format("short-audio receipt privacy-safe field `{}` is invalid: {}", first, q(second));
        case K::NotQualificationEligible: return fmt::format("short-audio receipt is not qualification-eligible: {}", first);
        case K::FormalEvidenceHasNotes: return "short-audio formal correctness evidence cannot contain free-form notes";
        case K::RealFamilyEvidenceIncomplete: return fmt::format("short-audio real-family evidence is incomplete: {}", first);
    }
    // Reached only if kind holds a value that no case above names; the result is then an empty
    // string.
    return {};
}

}  // namespace vestral::decoding
