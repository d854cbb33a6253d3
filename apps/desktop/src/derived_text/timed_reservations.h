#pragma once
// Room in the store held for a timed translation while it is being made: a preflight checks the
// cues and reserves their worst-case bytes and one record slot for 30 s, renewals extend that up
// to 10 minutes after the preflight, and the final append consumes the reservation whose digest
// names exactly the same cues.
#include <cstdint>
#include <expected>
#include <string>

#include "records/derived_text_requests.h"
#include "records/derived_text_store_records.h"

namespace vestral::derived_text {

std::expected<void, std::string> validate_preflight_descriptor(const desktop::TimedStorePreflightRequest& descriptor);
std::expected<std::uint64_t, std::string> estimate_timed_track_bytes(const std::vector<desktop::TimedStorePreflightCue>& cues);
// SHA-256 of the descriptor's compact JSON.
std::string timed_descriptor_digest(const desktop::TimedStorePreflightRequest& descriptor);
// The descriptor an appended timed track was reserved under.
std::expected<desktop::TimedStorePreflightRequest, std::string> timed_descriptor_from_content(const desktop::AppendDerivedTextRequest& request,
                                                                                            const desktop::DerivedTextContent& content);

struct TimedStorePreflightResult {
    bool ok = false;
    std::uint64_t existing_records = 0;
    std::uint64_t projected_records = 0;
    std::uint64_t estimated_bytes = 0;
    std::uint64_t max_bytes = 0;
    std::optional<std::string> reservation_token;
    std::optional<std::uint64_t> expires_at_ms;
    std::optional<std::string> error_code;

    using T = TimedStorePreflightResult;
    static constexpr auto json_record = json::record(
        "TimedStorePreflightResult", json::strict, json::field("ok", &T::ok), json::field("existingRecords", &T::existing_records),
        json::field("projectedRecords", &T::projected_records), json::field("estimatedBytes", &T::estimated_bytes),
        json::field("maxBytes", &T::max_bytes), json::field("reservationToken", &T::reservation_token, json::omit_if_absent),
        json::field("expiresAtMs", &T::expires_at_ms, json::omit_if_absent), json::field("errorCode", &T::error_code, json::omit_if_absent));
};

struct TimedReservationRenewal {
    bool ok = false;
    std::optional<std::uint64_t> expires_at_ms;

    using T = TimedReservationRenewal;
    static constexpr auto json_record = json::record("TimedReservationRenewal", json::strict, json::field("ok", &T::ok),
                                                     json::field("expiresAtMs", &T::expires_at_ms, json::omit_if_absent));
};

// The store work after load and sweep; the caller saves when `changed` is set.
std::expected<TimedStorePreflightResult, std::string> preflight_timed_reservation(desktop::StoreDocument& document,
                                                                                 const desktop::TimedStorePreflightRequest& descriptor,
                                                                                 std::uint64_t now_ms, bool& changed);
std::expected<TimedReservationRenewal, std::string> renew_timed_reservation(desktop::StoreDocument& document,
                                                                           const desktop::TimedReservationRenewRequest& request,
                                                                           std::uint64_t now_ms, bool& changed);

}  // namespace vestral::derived_text
