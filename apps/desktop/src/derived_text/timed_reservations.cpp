#include "derived_text/timed_reservations.h"

#include <limits>
#include <set>

#include "common/random_token.h"
#include "common/sha256.h"
#include "common/text.h"
#include "derived_text/store_file.h"
#include "derived_text/text_rules.h"
#include "derived_text/timed_track.h"
#include "json/record.h"

namespace vestral::derived_text {

namespace {

constexpr std::uint64_t kReservationMs = 30'000;
constexpr std::uint64_t kMaxReservationLifetimeMs = 600'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool add(std::uint64_t& sum, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - sum) return false;
    sum += value;
    return true;
}

}  // namespace

std::expected<void, std::string> validate_preflight_descriptor(const desktop::TimedStorePreflightRequest& d) {
    for (auto [value, label] : {std::pair{&d.scope_id, "scope id"}, std::pair{&d.track_id, "track id"}, std::pair{&d.source_id, "source id"},
                                std::pair{&d.profile_id, "profile id"}, std::pair{&d.source_cue_set_id, "source cue set id"}}) {
        if (auto ok = check_identifier(*value, label); !ok) return ok;
    }
    desktop::TimedTranslationContent content{1, d.source_cue_set_id, d.timing_basis, d.source_timeline_quality, d.source_language,
                                             d.target_language, {}};
    for (auto [value, label] : {std::pair{&d.source_language, "source language"}, std::pair{&d.target_language, "target language"}}) {
        if (value->empty() || value->size() > 160 || value->find('\0') != std::string::npos || canonicalize_derived_text(*value) != *value) {
            return std::unexpected("The " + std::string(label) + " is invalid.");
        }
    }
    static const std::set<std::string, std::less<>> kProviders = {"google_free",     "google_cloud",      "microsoft_free",
                                                                   "microsoft_azure", "openai_compatible", "apple_translation"};
    const std::string_view set_id = d.source_cue_set_id;
    if (d.source_revision > kMaxSafeInteger || d.operation != "translate" || !kProviders.contains(d.provider) ||
        (d.timing_basis != "segments" && d.timing_basis != "subtitle_cues") ||
        (d.source_timeline_quality != "forced_aligned" && d.source_timeline_quality != "native_reliable") || !set_id.starts_with("cue-set-") ||
        !is_lower_hex(set_id.substr(std::min<std::size_t>(8, set_id.size())), 64) || d.cues.empty() || d.cues.size() > 4'096) {
        return refuse("The timed translation preflight descriptor is invalid.");
    }
    for (const auto& cue : d.cues) {
        content.cues.push_back({cue.id, cue.source_cue_id, cue.start, cue.end, cue.source_text, "x", cue.timing, cue.paragraph_break_before,
                                cue.speaker_label, cue.person_id, cue.snapshot_label});
    }
    // The content rules check the cue ids, times, texts, labels and the cue-set identifier.
    return validate_timed_translation_content(content);
}

std::expected<std::uint64_t, std::string> estimate_timed_track_bytes(const std::vector<desktop::TimedStorePreflightCue>& cues) {
    const auto overflow = [] { return refuse("The timed translation budget overflowed."); };
    std::uint64_t s = 0, l = 0;
    for (const auto& cue : cues) {
        if (!add(s, cue.source_text.size())) return overflow();
        for (const auto* label : {&cue.speaker_label, &cue.person_id, &cue.snapshot_label}) {
            if (*label && !add(l, (*label)->size())) return overflow();
        }
        if (cue.timing && (!add(l, cue.timing->start.size()) || !add(l, cue.timing->end.size()))) return overflow();
        if (cue.paragraph_break_before && !add(l, 5)) return overflow();
    }
    const std::uint64_t n = cues.size();
    std::uint64_t inner = 0;
    if (n >= (1ull << 48) || !add(inner, s) || !add(inner, l) || !add(inner, 65'536 * n)) return overflow();
    std::uint64_t total = 0;
    if (!add(total, inner) || !add(total, inner) || !add(total, 1'024 * n) || !add(total, 4'352)) return overflow();
    return total;
}

std::string timed_descriptor_digest(const desktop::TimedStorePreflightRequest& descriptor) {
    Sha256 sha;
    sha.update(json::to_text(descriptor));
    const Sha256Digest digest = sha.finish();
    return hex_lower(digest);
}

std::expected<desktop::TimedStorePreflightRequest, std::string> timed_descriptor_from_content(const desktop::AppendDerivedTextRequest& r,
                                                                                            const desktop::DerivedTextContent& content) {
    const auto* timed = std::get_if<desktop::TimedTranslationContent>(&content);
    if (timed == nullptr || timed->schema_version != 1) return refuse("The timed reservation content is invalid.");
    desktop::TimedStorePreflightRequest d{r.scope_id, r.track_id, r.source_id, r.source_revision, r.operation, r.provider, r.profile_id,
                                          timed->source_cue_set_id, timed->timing_basis, timed->source_timeline_quality,
                                          timed->source_language, timed->target_language, {}};
    for (const auto& cue : timed->cues) {
        d.cues.push_back({cue.id, cue.source_cue_id, cue.start, cue.end, cue.source_text, cue.timing, cue.paragraph_break_before,
                          cue.speaker_label, cue.person_id, cue.snapshot_label});
    }
    return d;
}

std::expected<TimedStorePreflightResult, std::string> preflight_timed_reservation(desktop::StoreDocument& document,
                                                                                 const desktop::TimedStorePreflightRequest& descriptor,
                                                                                 std::uint64_t now_ms, bool& changed) {
    if (auto ok = validate_preflight_descriptor(descriptor); !ok) return std::unexpected(ok.error());
    const std::uint64_t existing = document.records.size();
    const std::uint64_t taken = existing + document.reservations.size();
    const TimedStorePreflightResult refused{false, existing, taken + 1, kMaxStoreBytes + 1, kMaxStoreBytes, std::nullopt, std::nullopt,
                                            "resource_limit"};
    if (taken > 9'999) return refused;
    std::uint64_t total = json::to_text(document, json::Style::Pretty).size();
    for (const auto& r : document.reservations) {
        if (!add(total, r.reserved_bytes)) return refuse("The timed translation budget overflowed.");
    }
    auto estimate = estimate_timed_track_bytes(descriptor.cues);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    if (!add(total, *estimate)) return refuse("The timed translation budget overflowed.");
    if (total > kMaxStoreBytes) return refused;
    auto random = random_token_hex();
    if (!random) return std::unexpected(random.error().to_string());
    if (now_ms > kU64Max - kReservationMs) return refuse("The reservation expiry overflowed.");
    const std::string token = "reservation-v1-" + *random;
    document.reservations.push_back({token, timed_descriptor_digest(descriptor), descriptor.scope_id, descriptor.track_id,
                                     descriptor.source_revision, *estimate, descriptor, taken + 1, now_ms, now_ms + kReservationMs});
    changed = true;
    return TimedStorePreflightResult{true, existing, taken + 1, total, kMaxStoreBytes, token, now_ms + kReservationMs, std::nullopt};
}

std::expected<TimedReservationRenewal, std::string> renew_timed_reservation(desktop::StoreDocument& document,
                                                                           const desktop::TimedReservationRenewRequest& request,
                                                                           std::uint64_t now_ms, bool& changed) {
    if (!is_identifier(request.token)) return refuse("The reservation token is invalid.");
    if (auto ok = validate_preflight_descriptor(request.descriptor); !ok) return std::unexpected(ok.error());
    const std::string digest = timed_descriptor_digest(request.descriptor);
    const auto& d = request.descriptor;
    auto found = std::find_if(document.reservations.begin(), document.reservations.end(), [&](const desktop::TimedReservation& r) {
        return r.token == request.token && r.descriptor_digest == digest && r.scope_id == d.scope_id && r.track_id == d.track_id &&
               r.source_revision == d.source_revision;
    });
    if (found == document.reservations.end()) return TimedReservationRenewal{};
    if (found->issued_at_ms > kU64Max - kMaxReservationLifetimeMs) return refuse("The reservation lifetime overflowed.");
    if (now_ms > kU64Max - kReservationMs) return refuse("The reservation expiry overflowed.");
    const std::uint64_t limit = found->issued_at_ms + kMaxReservationLifetimeMs;
    if (now_ms >= limit) return TimedReservationRenewal{};
    found->expires_at_ms = std::min(limit, now_ms + kReservationMs);
    changed = true;
    return TimedReservationRenewal{true, found->expires_at_ms};
}

}  // namespace vestral::derived_text
