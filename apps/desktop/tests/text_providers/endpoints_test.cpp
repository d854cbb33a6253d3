/*
 * Checks which addresses and base URLs a provider request may go to, and how a Retry-After header
 * becomes a delay. A base URL is first normalized to a chat completions URL, then checked for
 * HTTPS and a public literal, and last its host is looked up and the addresses found are judged
 * too. Look-ups are passed in as functions, so a test picks the answer or stalls it, and a virtual
 * clock brings on the timeout without real waiting. The RunningLookups object is shared between
 * calls and bounds how many look-ups are in flight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "no_new_threads.h"
#include "text_providers/provider_endpoints.h"
#include "text_providers/retry_after.h"
#include "virtual_clock.h"

namespace vestral::text_providers {
namespace {

TEST(PublicAddresses, RefusedRanges) {
    const struct {
        const char* address;
        bool is_public;
    } rows[] = {
        {"8.8.8.8", true},       {"0.1.2.3", false},        {"10.0.0.5", false},        {"127.0.0.1", false},
        {"169.254.1.1", false},  {"172.15.0.1", true},      {"172.16.0.1", false},      {"172.31.255.255", false},
        {"172.32.0.1", true},    {"192.168.1.1", false},    {"100.64.0.1", false},      {"100.128.0.1", true},
        {"192.0.3.7", false},    {"192.1.0.1", true},       {"198.18.0.1", false},      {"198.19.255.1", false},
        {"198.20.0.1", true},    {"198.51.100.1", false},   {"203.0.113.9", false},     {"224.0.0.1", false},
        {"240.0.0.1", false},    {"255.255.255.255", false}, {"::", false},             {"::1", false},
        {"fe80::1", false},      {"fc00::1", false},        {"fdff::1", false},         {"ff02::1", false},
        {"2001:db8::1", false},  {"fec0::1", false},        {"2606:4700::1111", true},  {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true}, {"::8.8.8.8", true},
    };
    for (const auto& row : rows) {
        auto ip = parse_ip_literal(row.address);
        // Must stop the test on a literal that does not parse, because the next line dereferences
        // the result.
        ASSERT_TRUE(ip) << row.address;
        EXPECT_EQ(is_public_address(*ip), row.is_public) << row.address;
    }
}

// An IPv6 address that carries an IPv4 one is judged by that IPv4 address: a NAT64 gateway, a
// 6to4 relay, a Teredo relay or an ISATAP tunnel would deliver the request there.
TEST(PublicAddresses, CarriedIpv4AndSiteLocal) {
    const struct {
        const char* address;
        bool is_public;
    } rows[] = {
        {"64:ff9b::c0a8:101", false},        {"64:ff9b::10.0.0.1", false},     {"64:ff9b::127.0.0.1", false},
        {"64:ff9b::8.8.8.8", true},          {"64:ff9b::1:c0a8:101", true},    {"64:ff9b:1::c0a8:101", false},
        {"64:ff9b:1:c0a8:1:100:808:808", false}, {"64:ff9b:1:808:8:808:808:808", true}, {"64:ff9b:2::c0a8:101", true},
        {"2002:c0a8:101::1", false},         {"2002:a00:1::1", false},         {"2002:808:808::1", true},
        {"2003:c0a8:101::1", true},          {"::192.168.1.1", false},         {"::127.0.0.1", false},
        {"::ffff:192.168.1.1", false},       {"::ffff:127.0.0.1", false},      {"::ffff:0:192.168.1.1", false},
        {"::ffff:0:8.8.8.8", true},
        // Teredo: server 65.54.227.120, client the inverted low 32 bits.
        {"2001:0:4136:e378:8000:63bf:3f57:fefe", false}, {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},  {"2001:0:4136:e378:8000:63bf:c0a8:101", true},
        {"2001:0:c0a8:101:8000:63bf:f7f7:f7f7", false},  {"2001:1::c0a8:101", true},
        // ISATAP: the low 32 bits after 0:5efe or 200:5efe, under any prefix, which is judged too.
        {"2606:4700::5efe:c0a8:101", false}, {"2606:4700::200:5efe:a00:1", false}, {"2606:4700::5efe:7f00:1", false},
        {"2606:4700::200:5efe:a9fe:101", false}, {"2606:4700::5efe:808:808", true}, {"2606:4700::200:5efe:808:808", true},
        {"2606:4700::300:5efe:c0a8:101", true}, {"2606:4700::5eff:c0a8:101", true}, {"fe80::5efe:808:808", false},
        {"2002:808:808::5efe:c0a8:101", false}, {"2001:0:4136:e378::5efe:c0a8:101", false},
        // Site-local fec0::/10 (fec0::1 is above) and its neighbours.
        {"feff::1", false},                  {"febf::1", false},               {"fe7f::1", true},
    };
    for (const auto& row : rows) {
        auto ip = parse_ip_literal(row.address);
        ASSERT_TRUE(ip) << row.address;
        EXPECT_EQ(is_public_address(*ip), row.is_public) << row.address;
    }
}

TEST(ChatCompletionsEndpoint, PathRuleAndRefusals) {
    // A path ending in /v1 gains /chat/completions, a complete path stays, and another path gains
    // /v1/chat/completions. A trailing slash is dropped first. The comparison is case-sensitive,
    // so /V1 counts as an ordinary folder and becomes /V1/v1/chat/completions. The default port
    // 443 disappears while 8443 stays. User info is refused with or without a password, and so is
    // a bare ? or # with nothing after it.
    const struct {
        std::string base;
        const char* normalized;  // null: refused
    } rows[] = {
        {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/openai/v1", "https://api.example.com/openai/v1/chat/completions"},
        {"https://api.example.com/api", "https://api.example.com/api/v1/chat/completions"},
        {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/V1", "https://api.example.com/V1/v1/chat/completions"},
        {"https://api.example.com:443/v1", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com:8443/v1", "https://api.example.com:8443/v1/chat/completions"},
        {"https://user@api.example.com/v1", nullptr},
        {"https://u:p@api.example.com/v1", nullptr},
        {"https://api.example.com/v1?", nullptr},
        {"https://api.example.com/v1#", nullptr},
        {"https://api.example.com/" + std::string(2048, 'a'), nullptr},
        {"not a url", nullptr},
    };
    for (const auto& row : rows) {
        auto url = normalize_chat_completions_endpoint(row.base);
        if (row.normalized == nullptr) {
            ASSERT_FALSE(url) << row.base.substr(0, 60);
            // The refusals share one text, so it does not tell which rule was broken.
            EXPECT_EQ(url.error().message, kInvalidEndpointText);
        } else {
            ASSERT_TRUE(url) << row.base;
            EXPECT_EQ(url->text, row.normalized);
        }
    }
}

TEST(ChatCompletionsEndpoint, HttpsAndPublicLiteralsOnly) {
    const struct {
        const char* base;
        bool accepted;
        bool accepted_with_loopback;
    } rows[] = {
        {"https://8.8.8.8/v1", true, true},          {"https://localhost/v1", true, true},
        {"http://api.example.com/v1", false, false}, {"http://127.0.0.1/v1", false, false},
        {"https://127.0.0.1/v1", false, true},       {"https://127.0.0.1:9443", false, true},
        {"https://[::1]/v1", false, true},           {"https://10.1.2.3/v1", false, false},
        {"https://192.0.3.7/v1", false, false},      {"https://[2002:c0a8:101::1]/v1", false, false},
        {"https://[64:ff9b::7f00:1]/v1", false, false},  {"https://[2606:4700::5efe:7f00:1]/v1", false, false},
    };
    for (const auto& row : rows) {
        auto url = normalize_chat_completions_endpoint(row.base);
        // Holds for the http rows too: normalizing lets the scheme through, and the check after it
        // refuses it.
        ASSERT_TRUE(url) << row.base;
        EXPECT_EQ(check_public_https_endpoint(*url, EndpointPolicy{}).has_value(), row.accepted) << row.base;
        EXPECT_EQ(check_public_https_endpoint(*url, EndpointPolicy{true}).has_value(), row.accepted_with_loopback) << row.base;
    }
}

TEST(ChatCompletionsEndpoint, EveryResolvedAddressMustBePublic) {
    auto url = normalize_chat_completions_endpoint("https://llm.example.com/v1").value();
    // Builds a look-up with a fixed answer, where an empty list stands for a resolver that failed.
    // The list is captured by copy because the returned function outlives the parameter.
    const auto answering = [](std::vector<const char*> addresses) -> HostLookup {
        return [addresses](const std::string&, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
            if (addresses.empty()) return std::nullopt;
            std::vector<IpAddress> out;
            for (const char* a : addresses) out.push_back(*parse_ip_literal(a));
            return out;
        };
    };
    const CancelSignal signal;
    SystemProviderClock system;
    // Shared ownership lets a look-up give its place back even when the call that began it has
    // already returned.
    const auto running = std::make_shared<RunningLookups>();
    const auto resolve = [&](const HostLookup& lookup) {
        return resolve_checked_addresses(url, {}, lookup, signal, system, running);
    };
    EXPECT_EQ(resolve(answering({"10.0.0.5"})).error().message, kInvalidEndpointText);
    EXPECT_EQ(resolve(answering({"8.8.8.8", "127.0.0.1"})).error().code, "invalid_endpoint");
    EXPECT_EQ(resolve(answering({})).error().message, "Could not resolve the provider endpoint.");
    EXPECT_EQ(resolve(answering({"8.8.8.8", "2606:4700::1111"})).value().size(), 2u);
    // A DNS64 answer is judged by the IPv4 address it stands for.
    const auto translated_private = resolve(answering({"64:ff9b::a00:5"}));
    ASSERT_FALSE(translated_private);
    EXPECT_EQ(translated_private.error().code, "invalid_endpoint");
    EXPECT_EQ(resolve(answering({"64:ff9b::808:808"})).value().size(), 1u);
    // The signal is cancelled before the call. The look-up would end after 300 ms with no answer,
    // which is a network error, so the code "cancelled" shows that the call did not go by its
    // result.
    const CancelSignal cancelled;
    cancelled.cancel();
    const HostLookup hanging = [](const std::string&, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::nullopt;
    };
    EXPECT_EQ(resolve_checked_addresses(url, {}, hanging, cancelled, system, running).error().code, "cancelled");
    // A look-up that cannot get its thread fails as one that found nothing.
    vestral::testing::NoNewThreads no_threads;
    // The address is one that passed above, so the missing thread is the cause of the failure.
    // This part comes last because no_threads stays in scope to the end of the test and the
    // look-ups before it need their threads.
    const auto unstarted = resolve(answering({"8.8.8.8"}));
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error().code, "network_error");
    EXPECT_EQ(unstarted.error().message, "Could not resolve the provider endpoint.");
}

// A look-up that never answers ends, as a connection would, when its time is up; it finishes
// on its own later.
TEST(ChatCompletionsEndpoint, ALookUpThatNeverAnswersTimesOut) {
    const auto url = normalize_chat_completions_endpoint("https://llm.example.com/v1").value();
    testing::VirtualClock clock;
    auto release = std::make_shared<std::promise<void>>();
    // The look-up itself pushes the virtual clock past the limit and then blocks, so the caller's
    // time is up while the answer is still outstanding. The address it would return is public, so
    // a caller that waited for it would succeed instead of timing out.
    const HostLookup stalled = [&clock, done = release->get_future().share()](const std::string&, std::uint16_t) {
        clock.advance(kLookupTimeout);
        // Bounded only so that a broker which waits on regardless fails here instead of hanging.
        done.wait_for(std::chrono::seconds(5));
        return std::optional<std::vector<IpAddress>>({*parse_ip_literal("8.8.8.8")});
    };
    // A fresh RunningLookups gives this call a free place, so the timeout cannot come from the
    // limit on look-ups.
    const auto outcome = resolve_checked_addresses(url, {}, stalled, CancelSignal(), clock,
                                             std::make_shared<RunningLookups>());
    // Comes before the assertions, so the blocked look-up is let go even when one of them ends the
    // test early.
    release->set_value();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "timeout");
    EXPECT_EQ(outcome.error().message, "The text provider request timed out.");
}

// A timed-out look-up keeps its thread until the resolver answers; past the limit a new one
// times out at once without a thread, and an answer makes room again.
TEST(ChatCompletionsEndpoint, LookUpsStillRunningAreBounded) {
    const auto url = normalize_chat_completions_endpoint("https://llm.example.com/v1").value();
    constexpr std::size_t kLimit = RunningLookups::kMaxRunningLookups;
    // Everything a stalled look-up touches lives here, and the look-up holds a shared pointer to
    // it, so its thread can run on after a call has timed out. There is one gate more than the
    // limit, which gives a look-up started in excess a gate to wait at as well.
    struct Stalled {
        testing::VirtualClock clock;
        std::atomic<std::size_t> started{0};
        std::vector<std::promise<void>> gates = std::vector<std::promise<void>>(kLimit + 1);
        std::vector<std::shared_future<void>> opened;
    };
    auto stalled = std::make_shared<Stalled>();
    for (auto& gate : stalled->gates) stalled->opened.push_back(gate.get_future().share());
    const HostLookup never_answers = [stalled](const std::string&, std::uint16_t) {
        // The atomic increment hands each look-up its own index, and so its own gate, in the order
        // they start.
        const std::size_t index = stalled->started++;
        stalled->clock.advance(kLookupTimeout);
        // Bounded only so that a broker without the limit fails here instead of hanging.
        if (index < stalled->opened.size()) stalled->opened[index].wait_for(std::chrono::seconds(5));
        return std::optional<std::vector<IpAddress>>({*parse_ip_literal("8.8.8.8")});
    };
    const HostLookup answers = [](const std::string&, std::uint16_t) {
        return std::optional<std::vector<IpAddress>>({*parse_ip_literal("8.8.8.8")});
    };
    const auto running = std::make_shared<RunningLookups>();
    // Makes one call more than the limit. The first kLimit calls each start a look-up that moves
    // the clock and stalls; the last finds no free place. Its outcome looks the same, so the count
    // of started look-ups below is what tells them apart.
    for (std::size_t i = 0; i <= kLimit; ++i) {
        const auto outcome = resolve_checked_addresses(url, {}, never_answers, CancelSignal(), stalled->clock, running);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "timeout");
        EXPECT_EQ(outcome.error().message, "The text provider request timed out.");
    }
    EXPECT_EQ(stalled->started.load(), kLimit);
    // Opens a single gate, so one place comes free while the other look-ups still hold theirs.
    stalled->gates[0].set_value();
    // The answered look-up gives its place back on its own thread, a moment after answering.
    Outcome<std::vector<IpAddress>> after = std::unexpected(transport_error(true));
    // Measured on the real clock, because the virtual one moves only when something advances it
    // and could not end this loop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A try made before the place is back fails just like the calls above, so it is repeated after
    // a short pause. A limit that never frees places leaves the loop after five seconds, and the
    // assertion below then fails.
    while (!after && std::chrono::steady_clock::now() < give_up) {
        after = resolve_checked_addresses(url, {}, answers, CancelSignal(), stalled->clock, running);
        if (!after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Starts at 1 because gate 0 is already open and setting a promise twice throws. It runs
    // before the assertion so that no look-up is left waiting if that fails.
    for (std::size_t i = 1; i < stalled->gates.size(); ++i) stalled->gates[i].set_value();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 1u);
}

TEST(RetryAfter, SecondsDatesAndCap) {
    using namespace std::chrono;
    const auto now = system_clock::time_point(seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
    // Plain seconds may have blanks around them and a plus sign, but a minus sign, overflowing
    // digits or a stray byte mean no delay at all. A delay is capped at 30 seconds, so 120 gives
    // 30. Dates in the three HTTP forms are measured from now: 08:49:47 less 08:49:37 is 10
    // seconds. A past date gives zero, not an absent value, and 31 November is no date. A 64-bit
    // nanosecond clock reaches about 292 years either side of 1970, so the years 9999 and 1013
    // would show a difference that wraps.
    const struct {
        std::optional<std::string_view> header;
        std::optional<milliseconds> delay;
    } rows[] = {
        {std::nullopt, std::nullopt},
        {"5", seconds(5)},
        {" +7 ", seconds(7)},
        {"120", seconds(30)},
        {"3600", seconds(30)},
        {"-5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"7\x80", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
        {"Sunday, 06-Nov-94 08:49:40 GMT", seconds(3)},
        {"Sun Nov  6 08:49:42 1994", seconds(5)},
        {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(30)},
        {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(30)},
        {"Thu, 01 Jan 1013 00:00:20 GMT", milliseconds(0)},
        {"soon", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_retry_after(row.header, now), row.delay) << row.header.value_or("(absent)");
    }
}

// The two-digit year of the obsolete RFC 850 form: at most 50 years ahead of the current year,
// otherwise the latest past year with those digits, whatever the century.
TEST(RetryAfter, TwoDigitYearsFollowTheCurrentYear) {
    using namespace std::chrono;
    // At the last second of 2099 the digits 00 mean 2100, so seven seconds past midnight is 8
    // seconds away. In 2026 the digits 76 mean 2076, exactly 50 years ahead and still allowed,
    // which the cap turns into 30 seconds. 77 would be 51 years ahead, so it becomes 1977 and the
    // delay is zero. The weekday does not decide the century: 1 January 2077 is a Friday, as that
    // header says, yet 1977 is taken.
    const struct {
        std::int64_t now;
        std::string_view header;
        milliseconds delay;
    } rows[] = {
        {3155760000, "Wednesday, 01-Jan-70 00:00:05 GMT", seconds(5)},  // now 2070-01-01T00:00:00Z
        {4102444799, "Friday, 01-Jan-00 00:00:07 GMT", seconds(8)},     // now 2099-12-31T23:59:59Z
        {1780272000, "Wednesday, 01-Jan-76 00:00:00 GMT", seconds(30)},  // now 2026-06-01: 2076
        {1780272000, "Friday, 01-Jan-77 00:00:00 GMT", milliseconds(0)},  // 1977
        {1780272000, "Monday, 01-Jun-26 00:00:09 GMT", seconds(9)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_retry_after(row.header, system_clock::time_point(seconds(row.now))), row.delay) << row.header;
    }
}

}  // namespace
}  // namespace vestral::text_providers
