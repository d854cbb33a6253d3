#pragma once
// Refusals of the short-audio receipt check (the evidence used to qualify accelerator backends)
// and their display texts. Offending values print in quoted, escaped form.
#include <cstdint>
#include <optional>
#include <string>

namespace vestral::decoding {

struct ShortAudioReceiptError {
    enum class Kind : std::uint8_t {
        SchemaMismatch, EmptyField, PackContentDigestInvalid, AudioDigestInvalid, TranscriptDigestInvalid,
        EvidenceSchemaMismatch, CorrectnessFieldInvalid, CorrectnessDigestInvalid, EvidenceClassFailed,
        PlacementEvidenceMissing, TokenTranscriptEvidenceIncomplete, TokenMarginSummaryInvalid, OutputPlanOracleMismatch,
        EvidenceBindingMismatch, CoreCommitInvalid, RtfSamplesMissing, RtfMedianMismatch, MetricInvalid,
        MeasurementMethodMismatch, PathHashFailed, DecodeDiagnosticsMissing, NoTokenSteps, TooManyDecodeSteps,
        TooManyEncoderDecoderSplits, DecodeDiagnosticsDigestInvalid, ExecutionProjectionInconsistent,
        PrivacySafeFieldInvalid, NotQualificationEligible, FormalEvidenceHasNotes, RealFamilyEvidenceIncomplete,
    };
    Kind kind;
    // The variant's texts in table order: the first placeholder, then the second.
    std::string first;
    std::string second;
    std::optional<std::string> actual_method;  // MeasurementMethodMismatch
    std::uint64_t limit = 0;                   // TooManyDecodeSteps, TooManyEncoderDecoderSplits
    std::uint64_t count = 0;

    std::string to_string() const;
};

}  // namespace vestral::decoding
