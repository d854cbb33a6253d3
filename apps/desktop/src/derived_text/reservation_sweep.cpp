/*
 * Removes timed-translation reservations that have run out or whose times cannot be right, judged
 * against one clock reading. The sweep works on a document in memory and reports whether it got
 * smaller; load_swept_store joins it to reading the file and saving the result. A failed load or
 * clock reading is an error, while a failed save is only logged.
 */
#include "derived_text/reservation_sweep.h"

#include <cstdio>
#include <limits>

#include "derived_text/store_file.h"
#include "derived_text/text_rules.h"

namespace vestral::derived_text {

namespace {

constexpr std::uint64_t kSlackMs = 30'000;
constexpr std::uint64_t kMaxLifetimeMs = 600'000;

bool keeps_invariants(const desktop::TimedReservation& r, std::uint64_t now_ms) {
    // The limit stops at the largest value instead of wrapping round to a small one, which would
    // make a late issue time look long expired. Issued at 1'000'000, a reservation may run to
    // 1'600'000 at the latest.
    const std::uint64_t lifetime_limit =
        r.issued_at_ms > std::numeric_limits<std::uint64_t>::max() - kMaxLifetimeMs ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : r.issued_at_ms + kMaxLifetimeMs;
    return r.issued_at_ms <= now_ms + kSlackMs && r.issued_at_ms < r.expires_at_ms && r.expires_at_ms <= lifetime_limit &&
           r.expires_at_ms <= now_ms + kSlackMs;
}

}  // namespace

std::expected<bool, std::string> sweep_expired_reservations(desktop::StoreDocument& document, std::uint64_t now_ms) {
    // This comes first because the invariant check adds the slack to the clock reading, and that
    // sum must not wrap.
    if (now_ms > std::numeric_limits<std::uint64_t>::max() - kSlackMs) return std::unexpected(std::string("The reservation clock overflowed."));
    const std::size_t before = document.reservations.size();
    std::erase_if(document.reservations, [now_ms](const desktop::TimedReservation& r) {
        // Broken reservations are logged before they go, while ordinary expiry below is silent.
        if (!keeps_invariants(r, now_ms)) {
            std::fprintf(stderr, "Derived text reservation dropped: its clock or lifetime is invalid (issued %llu, expires %llu, now %llu)\n",
                         static_cast<unsigned long long>(r.issued_at_ms), static_cast<unsigned long long>(r.expires_at_ms),
                         static_cast<unsigned long long>(now_ms));
            return true;
        }
        // Expiry is inclusive: a reservation that expires at 5'000 is already gone when the clock
        // reads 5'000.
        return now_ms >= r.expires_at_ms;
    });
    return document.reservations.size() != before;
}

std::expected<desktop::StoreDocument, std::string> load_swept_store(const std::filesystem::path& home) {
    auto document = load_derived_text_store(home);
    if (!document) return document;
    auto now = derived_text_now_ms();
    if (!now) return std::unexpected(std::move(now.error()));
    auto swept = sweep_expired_reservations(*document, *now);
    if (!swept) return std::unexpected(std::move(swept.error()));
    // Expiry is judged again at every load, so a sweep the disk cannot take (full, read-only) is
    // left for the next save instead of making the stored texts unreadable meanwhile.
    if (*swept) {
        if (auto saved = save_derived_text_store(home, *document); !saved) {
            std::fprintf(stderr, "Expired derived text reservations stay on disk for now: %s\n", saved.error().c_str());
        }
    }
    return document;
}

}  // namespace vestral::derived_text
