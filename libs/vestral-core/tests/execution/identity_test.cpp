/*
 * Pins down the identifiers, digests and small lookups that the execution layer derives from its
 * inputs. The hash tests compare against fixed values or rebuild the result from SipHash13
 * directly, so a change in byte order, tagging or termination shows up as a mismatch. The lane
 * tests first install a lane key or a thread-wide device choice and then ask the lookup, because
 * those functions read that ambient state besides their arguments. The last test swaps the host
 * memory probe for a fixed one and then reads the real machine.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/siphash13.h"
#include "execution/content_id.h"
#include "execution/correctness_trace.h"
#include "execution/native_execution_scope.h"
#include "memory_admission/device_lane.h"
#include "memory_admission/host_readings.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::execution {
namespace {

// Takes ints so that character literals and hex values can share one list; each is narrowed to a
// byte, so values belong in 0 to 255.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

// SipHash absorbs eight-byte words, so the input lengths matter: 1 is a tail alone, 5 a longer
// one, 15 is one word plus seven bytes, 64 is eight words with no tail, and 25 is three words plus
// one byte.
TEST(SipHash13, KnownAnswersWithTheZeroKey) {
    // Reference values from an independent SipHash-1-3 (CPython's string hash with a zero seed).
    std::vector<uint8_t> ramp64(64), ramp15(15), mixed = bytes_of({0x00, 'a', 'b', 'c', 0xff});
    for (int i = 0; i < 64; ++i) ramp64[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 15; ++i) ramp15[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> long_mixed = mixed;
    for (int i = 0; i < 20; ++i) long_mixed.push_back(static_cast<uint8_t>(i));
    struct Case {
        std::vector<uint8_t> input;
        uint64_t expected;
    } cases[] = {
        {bytes_of({0x00}), 7541581120933061747ull},
        {mixed, 18294943264548070784ull},
        {ramp15, 17514137373579004394ull},
        {ramp64, 8493894268803903686ull},
        {long_mixed, 6367438855489942587ull},
    };
    for (const auto& c : cases) {
        SipHash13 whole;
        whole.write(c.input);
        EXPECT_EQ(whole.finish(), c.expected);
        SipHash13 pieces;  // the same stream in uneven pieces
        // Three-byte writes straddle word boundaries (the third covers bytes 6 to 8), so buffered
        // bytes have to survive between calls. The min trims the last piece: for 64 bytes, the
        // write at offset 63 takes 1.
        for (size_t i = 0; i < c.input.size(); i += 3) {
            pieces.write(std::span<const uint8_t>(c.input).subspan(i, std::min<size_t>(3, c.input.size() - i)));
        }
        EXPECT_EQ(pieces.finish(), c.expected);
    }
}

// An id equals two 64-bit hashes of the same stream, told apart by a leading tag byte of 0 or 1,
// each printed as 16 zero-padded hex digits. The test rebuilds that by hand, so ids that change
// between builds are caught here.
TEST(ContentId, TwoHalvesOverTaggedStreams) {
    auto feed = [](KeyStream& s) { s.text("abc"); };
    std::string id = content_id(feed);
    ASSERT_EQ(id.size(), 32u);
    SipHash13 first, second;
    first.write_u8(0);
    second.write_u8(1);
    for (SipHash13* h : {&first, &second}) {
        h->write(std::string_view("abc"));
        // text() closes each string with 0xff, a byte that cannot occur in valid UTF-8.
        h->write_u8(0xff);
    }
    EXPECT_EQ(id, fmt::format("{:016x}{:016x}", first.finish(), second.finish()));
    // The terminator keeps ("ab", "c") apart from ("a", "bc").
    EXPECT_NE(content_id([](KeyStream& s) { s.text("ab"), s.text("c"); }),
              content_id([](KeyStream& s) { s.text("a"), s.text("bc"); }));
    // An absent number and a present 0 have to give different ids, so presence itself must enter
    // the stream, not just the value.
    EXPECT_NE(content_id([](KeyStream& s) { s.optional_u64(std::nullopt); }),
              content_id([](KeyStream& s) { s.optional_u64(0); }));
}

// Fixing the key to the bytes 0 to 31 makes the digests repeatable. hash_receipt_label takes its
// key from the handle and must agree with the direct call; with no key it returns nothing instead
// of falling back to an unkeyed digest.
TEST(ReceiptDigest, KnownAnswersUnderAFixedKey) {
    std::array<uint8_t, 32> key;
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    auto hex = [](const LabelHash& h) {
        std::string s;
        for (uint8_t b : h) s += fmt::format("{:02x}", b);
        return s;
    };
    EXPECT_EQ(hex(runtime_receipt_digest("component", "system-memory-owner", key)), "bc39a381a08b070d4530b9914cc9f854");
    EXPECT_EQ(hex(runtime_receipt_digest("", "", key)), "d4fda0bbc263ea7a49c0dfe97d42c7dd");
    MemoryLeaseLedgerHandle handle{std::make_shared<MemoryLeaseLedger>(), 1, 16384, key, true};
    EXPECT_EQ(hash_receipt_label(handle, "component", "system-memory-owner"),
              runtime_receipt_digest("component", "system-memory-owner", key));
    handle.receipt_key.reset();
    EXPECT_FALSE(hash_receipt_label(handle, "component", "x").has_value());
}

TEST(CorrectnessTrace, DigestsScoresAndReadbackChoices) {
    EXPECT_EQ(gpu_correctness_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const float values[] = {1.0f, -2.5f, 0.1f};
    EXPECT_EQ(gpu_correctness_digest(values), "2f9cc761bc2594fa578868daeedc59b0fc115513fae3e5dc09c4e86e50b8aaf6");

    json::Writer out;
    const std::pair<uint32_t, float> scores[] = {
        {7, 0.5f}, {3, std::numeric_limits<float>::infinity()}, {9, std::nanf("")}};
    // JSON has no infinity or NaN, so those values are written as null while their token ids and
    // their places in the list are kept.
    token_scores_to_json(out, scores);
    EXPECT_EQ(out.str(), R"([{"token_id":7,"value":0.5},{"token_id":3,"value":null},{"token_id":9,"value":null}])");

    // The last row is a prefix of the one before it. It must match as a whole name, and being
    // unknown it reads as Other instead of failing.
    struct Case {
        const char* name;
        ReadbackChoice choice;
    } cases[] = {{"full_logits", ReadbackChoice::FullLogits},
                 {"complete_scores", ReadbackChoice::CompleteScores},
                 {"native_first_max_token", ReadbackChoice::NativeFirstMaxToken},
                 {"native_first_max", ReadbackChoice::Other}};
    for (const auto& c : cases) {
        std::string quoted = fmt::format(" \"{}\" ", c.name);
        json::Reader as_string(quoted);
        auto a = read_readback_choice_string(as_string);
        ASSERT_TRUE(a.has_value()) << c.name;
        EXPECT_EQ(*a, c.choice);
        // Doubled braces are fmt escapes, so this yields an object with one member, the name
        // mapped to null, with a tab and a newline thrown in to exercise whitespace skipping.
        std::string object = fmt::format("{{ \"{}\" :\tnull\n}}", c.name);
        json::Reader as_object(object);
        // read_readback_choice_object starts just inside the object, so the caller has to consume
        // the opening brace first.
        as_object.peek_token();
        as_object.eat();
        auto b = read_readback_choice_object(as_object);
        ASSERT_TRUE(b.has_value()) << c.name;
        EXPECT_EQ(*b, c.choice);
    }
    // A valid name is not enough: the value has to be null, so 1 is refused here.
    json::Reader not_null(R"({"full_logits": 1})");
    not_null.peek_token();
    not_null.eat();
    EXPECT_FALSE(read_readback_choice_object(not_null).has_value());
}

// Checks the order of the lookup. A pin with a device id answers with its own provider, here 3 for
// Hip, without consulting the lane. An empty pin, a coarse target or a null pointer leads to
// kNoProvider as long as no lane key is installed.
TEST(CoarseDeviceLane, PinFirstThenTheResolvedLane) {
    using ggml_runtime::BackendProvider;
    using ggml_runtime::ExactDevicePin;
    ggml_runtime::LaneDevice pin = ExactDevicePin{"GPU-1", std::nullopt, 0, true, BackendProvider::Hip};
    ggml_runtime::LaneDevice empty_pin = ExactDevicePin{"", std::nullopt, 0, true, BackendProvider::Cuda};
    ggml_runtime::LaneDevice coarse = ggml_runtime::CoarseTarget::Accelerated;
    EXPECT_EQ(coarse_device_lane(&pin), 3);
    EXPECT_EQ(coarse_device_lane(&empty_pin), kNoProvider);  // falls through to the (absent) lane
    EXPECT_EQ(coarse_device_lane(&coarse), kNoProvider);
    EXPECT_EQ(coarse_device_lane(nullptr), kNoProvider);

    // Exposes the four values that decide the lane lookup. The first row below satisfies them all
    // and returns its provider, 4; the others are refused for route kind 0, flag 0, provider 1 or
    // an empty device name.
    auto lane = [](uint8_t route_kind, uint8_t flag, uint8_t provider, std::string device) {
        ExecutionLaneKey key;
        key.device.route = {"r", std::nullopt, route_kind};
        key.device.resolved_route = ResolvedRoute{std::move(device), std::nullopt, flag, provider};
        return key;
    };
    struct Case {
        ExecutionLaneKey key;
        uint8_t expected;
    } cases[] = {
        {lane(2, 1, 4, "GPU-2"), 4},
        {lane(0, 1, 2, "GPU-2"), kNoProvider},  // the CPU route kind
        {lane(2, 0, 2, "GPU-2"), kNoProvider},
        {lane(2, 1, 1, "GPU-2"), kNoProvider},  // metal is not a coarse lane
        {lane(2, 1, 2, ""), kNoProvider},
    };
    for (const auto& c : cases) {
        // Named so that the lane key stays installed until the end of the iteration. The pin
        // passed next is empty, which makes the lookup reach this key.
        PreviousRequestLaneKey entered(c.key);
        EXPECT_EQ(coarse_device_lane(&empty_pin), c.expected);
    }
}

// A Cpu graph is accepted whatever the scheduler, placement or provider. A Gpu graph needs all
// three to fit: no scheduler, placement 1, and a pinned provider of Cuda or Vulkan. The Metal row
// is refused although its other values would suit a Gpu graph.
TEST(SenseVoiceRunnerLane, CpuAlwaysGpuOnlyOnAFullDeviceCudaOrVulkanLaneWithoutScheduler) {
    using ggml_runtime::BackendProvider;
    using ggml_runtime::GraphBackendKind;
    struct Case {
        const char* name;
        GraphBackendKind kind;
        bool scheduler;
        uint8_t placement;
        BackendProvider provider;
        bool expected;
    } cases[] = {
        {"cpu", GraphBackendKind::Cpu, true, 0, BackendProvider::Hip, true},
        {"metal", GraphBackendKind::Metal, false, 1, BackendProvider::Cuda, false},
        {"gpu cuda", GraphBackendKind::Gpu, false, 1, BackendProvider::Cuda, true},
        {"gpu vulkan", GraphBackendKind::Gpu, false, 1, BackendProvider::Vulkan, true},
        {"gpu hip", GraphBackendKind::Gpu, false, 1, BackendProvider::Hip, false},
        {"gpu with scheduler", GraphBackendKind::Gpu, true, 1, BackendProvider::Cuda, false},
        {"gpu on a hybrid thread", GraphBackendKind::Gpu, false, 2, BackendProvider::Cuda, false},
    };
    for (const auto& c : cases) {
        ExecutionLaneKey key;
        key.placement = c.placement;
        key.device.route = {"r", std::nullopt, 0};  // the pin decides, not the lane
        key.device.resolved_route = ResolvedRoute{"GPU-0", std::nullopt, 1, static_cast<uint8_t>(BackendProvider::Cpu)};
        PreviousRequestLaneKey entered(key);
        // Replaces the pin of the previous row. It disagrees with the Cpu provider in the lane key
        // above, so a lookup that read the lane instead would fail the Cuda and Vulkan rows.
        ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"GPU-0", std::nullopt, 0, true, c.provider});
        ggml_runtime::GraphRunnerOptions options;
        options.backend_kind = c.kind;
        options.use_scheduler = c.scheduler;
        EXPECT_EQ(sensevoice_runner_lane(options), c.expected) << c.name;
    }
}

// The two figures treat zero differently. A total of 0 bytes cannot be a real machine and counts
// as no reading, while 0 available bytes is a legitimate answer from an exhausted host. A probe
// that returns nothing leaves both absent.
TEST(HostReadings, ZeroTotalIsAbsentZeroAvailableIsAReading) {
    {
        ScopedHostMemoryProbe probe([] { return std::optional<HostMemoryFigures>({0, 0}); });
        EXPECT_FALSE(host_total_physical_memory().has_value());
        EXPECT_EQ(host_available_physical_memory(), 0u);
    }
    {
        ScopedHostMemoryProbe probe([] { return std::optional<HostMemoryFigures>(); });
        EXPECT_FALSE(host_total_physical_memory().has_value());
        EXPECT_FALSE(host_available_physical_memory().has_value());
    }
    // Both scoped probes have ended by now, so this asks the real source again.
    auto total = host_total_physical_memory();  // the CPU device of this machine
    ASSERT_TRUE(total.has_value());
    EXPECT_GT(*total, 0u);
}

}  // namespace
}  // namespace vestral::execution
