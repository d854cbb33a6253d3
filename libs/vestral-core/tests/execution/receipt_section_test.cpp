/*
 * Follows a request receipt through the sections that separate one execution attempt from the
 * next. begin_receipt_section opens a section, runners and steps are recorded into it, and the
 * following start archives that content in the history and begins again empty. The handles bundle
 * the receipt with state shared across threads: the active flag, the scope number and the
 * lifecycle event log. Which thread makes a start matters while the log is open, so some tests
 * start sections from a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "execution/native_execution_scope.h"
#include "execution/observation_sink.h"
#include "execution/request_execution_receipt.h"

namespace vestral::execution {
namespace {

using ggml_runtime::BackendDeviceDescription;
using ggml_runtime::BackendProvider;

// The baseline device; the disagreeing cases copy it and alter one field.
const BackendDeviceDescription kVulkan{"Vulkan0", "Test GPU", "gpu", std::string("0000:03:00.0"), 0x1002};

// The first runner recorded in a section sets its provider, device name, description and scheduler
// flag. A later runner adds its key only if it agrees, and a disagreeing one leaves the section
// exactly as it was. A runner whose key is already known skips the description comparison.
TEST(ReceiptRunnerSection, TheFirstRunnerFixesTheDeviceAndDisagreeingRunnersChangeNothing) {
    BackendDeviceDescription other_id = kVulkan;
    other_id.pci_vendor_id = 0x10de;
    BackendDeviceDescription other_text = kVulkan;
    other_text.description = "Other GPU";
    struct Second {
        const char* name;
        uint64_t key;
        BackendProvider provider;
        const char* device;
        BackendDeviceDescription description;
        bool scheduler;
        bool counted;
    };
    const Second cases[] = {
        {"same device, new runner", 2, BackendProvider::Vulkan, "Vulkan0", kVulkan, false, true},
        {"another provider", 2, BackendProvider::Cuda, "Vulkan0", kVulkan, false, false},
        {"another device name", 2, BackendProvider::Vulkan, "Vulkan1", kVulkan, false, false},
        {"scheduler-backed", 2, BackendProvider::Vulkan, "Vulkan0", kVulkan, true, false},
        {"new runner, other vendor id", 2, BackendProvider::Vulkan, "Vulkan0", other_id, false, false},
        {"new runner, other description text", 2, BackendProvider::Vulkan, "Vulkan0", other_text, false, false},
        {"known runner is not compared on its description", 1, BackendProvider::Vulkan, "Vulkan0", other_text, false, true},
    };
    for (const Second& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own receipt, because the device fixed by one row would decide the
        // outcome of the next.
        const auto handles = new_receipt_scope_handles({});
        RequestExecutionReceipt& receipt = *handles.receipt;
        begin_receipt_section(handles);
        receipt.record_runner(1, BackendProvider::Vulkan, "Vulkan0", kVulkan, false);
        receipt.record_runner(c.key, c.provider, c.device, c.description, c.scheduler);
        auto section = receipt.runner_section();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->provider, static_cast<uint8_t>(BackendProvider::Vulkan));
        EXPECT_EQ(section->device_name, "Vulkan0");
        EXPECT_EQ(section->description, kVulkan);
        EXPECT_EQ(section->scheduler_backed, 0);
        // In the row with the known runner c.key is 1, so the expected set {1, 1} collapses to
        // {1}.
        EXPECT_EQ(section->backend_keys, (c.counted ? std::set<uint64_t>{1, c.key} : std::set<uint64_t>{1}));
    }
}

// A runner recorded too early is dropped, not held back for later: the section opened afterwards
// has no keys, and its provider and scheduler flag hold the values that mean nothing has fixed
// them yet.
TEST(ReceiptRunnerSection, NothingIsRecordedBeforeASectionIsOpen) {
    const auto handles = new_receipt_scope_handles({});
    RequestExecutionReceipt& receipt = *handles.receipt;
    receipt.record_runner(1, BackendProvider::Cpu, "CPU", {}, false);
    EXPECT_FALSE(receipt.runner_section());
    begin_receipt_section(handles);
    auto section = receipt.runner_section();
    ASSERT_TRUE(section);
    EXPECT_EQ(section->provider, ReceiptRunnerSection::kUnfixedProvider);
    EXPECT_EQ(section->scheduler_backed, ReceiptRunnerSection::kUnfixedScheduler);
    EXPECT_TRUE(section->backend_keys.empty());
}

TEST(ReceiptRunnerSection, RecordingAnObservationReachesTheInstalledReceiptWithoutASink) {
    // Runs on a fresh thread, where no earlier scope can have left an observation sink installed;
    // the assertion inside confirms that before recording.
    std::thread t([] {
        const auto handles = new_receipt_scope_handles({});
        const auto& receipt = handles.receipt;
        begin_receipt_section(handles);
        NativeExecutionScope scope;
        scope.receipt_recorder = RequestReceiptRecorder{handles, {}};
        auto entered = enter_native_execution_scope(std::move(scope));
        ASSERT_FALSE(current_observation_sink());
        // The call reaches the receipt through the recorder in the installed scope, so a missing
        // sink does not stop runner keys from being collected.
        record_execution_observation(9, 0, "CPU", BackendProvider::Cpu, "CPU", {"CPU", "host", "cpu", std::nullopt, std::nullopt},
                                     true);
        auto section = receipt->runner_section();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->provider, static_cast<uint8_t>(BackendProvider::Cpu));
        EXPECT_EQ(section->device_name, "CPU");
        EXPECT_EQ(section->scheduler_backed, 1);
        EXPECT_EQ(section->backend_keys, std::set<uint64_t>{9});
    });
    t.join();
}

const BackendDeviceDescription kHost{"CPU", "host", "cpu", std::nullopt, std::nullopt};

// Fills each part of a section, starts a new one, and checks both sides: the history holds the old
// runner, step, telemetry and inconsistency flag, while the current contents are back to empty. An
// empty first section leaves no history entry.
TEST(ReceiptSections, AStartArchivesWhatTheLastAttemptRecordedAndKeepsTheEvidencePlan) {
    const auto handles = new_receipt_scope_handles({.detailed = true, .evidence_plan = EvidencePlan{}});
    RequestExecutionReceipt& receipt = *handles.receipt;
    begin_receipt_section(handles);
    EXPECT_TRUE(receipt.section_history().empty()) << "nothing was recorded before the first attempt";

    receipt.record_runner(1, BackendProvider::Vulkan, "Vulkan0", kVulkan, false);
    const float logits[] = {1, 2};
    record_seq2seq_step(handles, std::nullopt, 7, 0, logits);  // no evidence: inconsistent
    ggml_runtime::TelemetrySummary telemetry;
    telemetry.direct_computes = 3;
    store_receipt_telemetry(receipt, std::move(telemetry));
    // This start moves everything recorded above into the history.
    begin_receipt_section(handles);

    const auto history = receipt.section_history();
    ASSERT_EQ(history.size(), 1u);
    ASSERT_TRUE(history[0].runner_section);
    EXPECT_EQ(history[0].runner_section->device_name, "Vulkan0");
    EXPECT_EQ(history[0].steps.size(), 1u);
    EXPECT_EQ(history[0].completed_steps, 1u);
    EXPECT_TRUE(history[0].inconsistent);
    EXPECT_EQ(history[0].telemetry.direct_computes, 3u);

    auto now = receipt.contents();
    EXPECT_TRUE(now.lines.empty());
    EXPECT_TRUE(now.steps.empty());
    EXPECT_EQ(now.completed_steps, 0u);
    EXPECT_FALSE(now.inconsistent);
    EXPECT_EQ(now.telemetry.direct_computes, 0u);
    ASSERT_TRUE(now.runner_section);
    EXPECT_EQ(now.runner_section->provider, ReceiptRunnerSection::kUnfixedProvider);
    EXPECT_TRUE(now.runner_section->backend_keys.empty());

    // The plan still asks for the logits of every step of the new attempt.
    set_pending_evidence(receipt, 0, {.graph_instance = 1}, true);
    record_step_logits(receipt, 0, logits, false);
    // The one capture shows that the plan given at construction outlived the section change; the
    // new attempt never set it again.
    EXPECT_EQ(receipt.contents().captures.size(), 1u);
}

// While a log is open, a start from a different thread must not archive or clear what the owning
// thread has recorded. It only raises foreign_section_starts, and the runner key 1 stays in place.
TEST(ReceiptSections, AnotherThreadsStartWhileTheLogIsOpenOnlyCountsIt) {
    const auto handles = new_receipt_scope_handles({});
    RequestExecutionReceipt& receipt = *handles.receipt;
    begin_receipt_section(handles);
    receipt.record_runner(1, BackendProvider::Cpu, "CPU", kHost, false);
    // Joined at once, so the foreign start has finished before the checks read the receipt.
    std::thread([&] { begin_receipt_section(handles); }).join();
    EXPECT_EQ(receipt.foreign_section_starts(), 1u);
    EXPECT_TRUE(receipt.section_history().empty());
    ASSERT_TRUE(receipt.runner_section());
    EXPECT_EQ(receipt.runner_section()->backend_keys, std::set<uint64_t>{1});

    // Once the log is idle, a start from any thread begins a new section.
    handles.active->store(false);
    std::thread([&] { begin_receipt_section(handles); }).join();
    EXPECT_EQ(receipt.foreign_section_starts(), 1u);
    // The start was accepted this time: the foreign count did not move, the section with runner 1
    // went into the history, and the new section has no keys.
    EXPECT_EQ(receipt.section_history().size(), 1u);
    EXPECT_TRUE(receipt.runner_section()->backend_keys.empty());
}

// The first start opens the log and draws a nonzero scope number. A repeated start on the same
// open log keeps that number, so the sections of one log share it.
TEST(ReceiptSections, StartsShareTheScopeNumberOfTheOpenLog) {
    const auto first = new_receipt_scope_handles({});
    const auto second = new_receipt_scope_handles({});
    begin_receipt_section(first);
    const uint64_t number = first.scope_id->load();
    EXPECT_NE(number, 0u);
    EXPECT_TRUE(first.active->load());
    EXPECT_TRUE(first.events->active());
    begin_receipt_section(first);
    EXPECT_EQ(first.scope_id->load(), number);
    begin_receipt_section(second);
    EXPECT_GT(second.scope_id->load(), number) << "another receipt's log draws its own number";
}

// Ending the scope with false discards events back to where the current section began. The section
// starts after two events, so "this attempt" is cut while "earlier attempt" stays, although it was
// logged inside the same nested scope.
TEST(ReceiptSections, ASectionStartsWhereTheLifecycleLogStands) {
    const auto handles = new_receipt_scope_handles({});
    handles.events->append("before the attempt");
    handles.events->set_state(4);
    begin_nested_receipt_scope(handles);
    handles.events->append("earlier attempt");
    // Moves the cut-off point forward to the present end of the log; without this start, nothing
    // would separate the earlier attempt from the current one.
    begin_receipt_section(handles);
    handles.events->append("this attempt");
    end_receipt_scope(handles, false);
    EXPECT_EQ(handles.events->events(), (std::vector<std::string>{"before the attempt", "earlier attempt"}));
}

}  // namespace
}  // namespace vestral::execution
