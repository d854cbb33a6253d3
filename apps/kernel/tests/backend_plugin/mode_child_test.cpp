// The answer read from a mode child's standard output: the record on its last line, from bytes a
// pack's native code may have written as well, read as the record the plugin mode expects.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend_plugin/live_probe.h"
#include "backend_plugin/mode_child.h"
#include "backend_plugin/qualification_run.h"
#include "backend_plugin/qualification_start.h"

namespace vestral::kernel::backend_plugin {
namespace {

// For 3 this gives "[[[]]]", which is balanced and valid JSON, so a refusal of it can only come
// from its depth. The depth must not be negative: the cast would turn -1 into a length no string
// can have.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// A failure record as both children print it.
std::string failure_line(const PluginFailure& failure) {
    // Going through RecordOut instead of a literal ties these cases to the form a failure is
    // really written in: if the writer and the reader drift apart, the cases built here fail.
    std::ostringstream out;
    RecordOut(out).failure(failure);
    return out.str();
}

TEST(ModeChild, TheAnswerIsTheRecordOnTheWholeOutputsLastLine) {
    // Kept without a line end, so that each case adds its own: a newline, a carriage return with
    // one, several, or none.
    const std::string qualified = R"({"schema_version":1,"event":"qualified","backend_id":"vulkan","device":"gpu0"})";
    struct Case {
        const char* name;
        WatchedOutput out;
        // A member left out reads as empty text and the record still stands, hence the expected
        // "qualified " with its trailing space. A member that is present with null or another type
        // leaves no record.
        std::optional<std::string> answer;  // event and device or message; none: no record
    };
    // Many refused cases sit close to an accepted one. 100 nested arrays pass and 200 do not, so
    // the limit lies between them. The cap and failed-read cases hold a complete, good line, so
    // only the flag or the error number can refuse them. After a cut or foreign last line, the
    // good record before it must not be taken instead.
    const std::vector<Case> cases = {
        {"one record", {qualified + "\n"}, "qualified gpu0"},
        {"the last of several", {R"({"event":"started"})" "\n" + qualified + "\n"}, "qualified gpu0"},
        {"blank lines after it", {qualified + "\n\n\n"}, "qualified gpu0"},
        {"no line end", {qualified}, "qualified gpu0"},
        {"carriage returns", {qualified + "\r\n"}, "qualified gpu0"},
        {"escaped letters", {R"({"event":"qual\u0069fied","device":"gpu0"})"}, "qualified gpu0"},
        {"a failure as the child prints it", {failure_line({"qualification", "qualification_failed", "no device", "s"})}, "failed no device"},
        {"members left out", {R"({"event":"qualified"})"}, "qualified "},
        {"members it does not read", {R"({"event":"qualified","device":"gpu0","x":{"a":[1,{"b":null}]}})"}, "qualified gpu0"},
        {"nothing", {""}, std::nullopt},
        {"a cut last line", {qualified + "\n" + R"({"event":"failed","mess)"}, std::nullopt},
        {"other text last", {qualified + "\nloaded 3 devices\n"}, std::nullopt},
        // The bytes kept past the cap end before the line the child ended with.
        {"output past the cap", {qualified + "\n", true}, std::nullopt},
        {"a failed read", {qualified + "\n", false, EIO}, std::nullopt},
        {"nesting past the limit", {R"({"event":"qualified","x":)" + nested(200) + "}"}, std::nullopt},
        {"nesting within the limit", {R"({"event":"qualified","device":"gpu0","x":)" + nested(100) + "}"}, "qualified gpu0"},
        {"invalid UTF-8", {"{\"event\":\"qualified\",\"device\":\"\xC3\"}"}, std::nullopt},
        {"a lone surrogate", {R"({"event":"qualified","device":"\udc00"})"}, std::nullopt},
        {"a number past a double", {R"({"event":"qualified","n":1e999})"}, std::nullopt},
        {"NaN", {R"({"event":"qualified","n":NaN})"}, std::nullopt},
        {"a NUL byte", {std::string(R"({"event":"qualified"})") + '\0'}, std::nullopt},
        {"two values", {R"({"event":"qualified"}{"event":"failed"})"}, std::nullopt},
        // A key given twice, wherever it is, or a member of another type: no record at all.
        {"the event twice", {R"({"event":"failed","message":"m","event":"qualified","device":"gpu0"})"}, std::nullopt},
        {"the device twice", {R"({"event":"qualified","device":"gpu0","device":"gpu1"})"}, std::nullopt},
        {"a key twice in a member it does not read", {R"({"event":"qualified","device":"gpu0","x":[{"a":1,"a":2}]})"}, std::nullopt},
        {"a number for the event", {R"({"event":5})"}, std::nullopt},
        {"null for the device", {R"({"event":"qualified","device":null})"}, std::nullopt},
        {"an object for the message", {R"({"event":"failed","message":{"text":"m"}})"}, std::nullopt},
        {"an array", {R"(["qualified","gpu0","m"])"}, std::nullopt},
        {"a string", {R"("qualified")"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = last_record<QualificationAnswer>(c.out);
        // An EXPECT and not an ASSERT, so one wrong case is reported and the rest still run.
        EXPECT_EQ(record.has_value(), c.answer.has_value());
        // Both sides are checked because reading an empty optional is undefined; a mismatch has
        // already been reported above.
        if (record && c.answer) {
            // The event picks the second word: a "failed" record gives its message, as in "failed
            // no device", and any other event gives its device.
            EXPECT_EQ(record->event + " " + (record->event == "failed" ? record->message : record->device), *c.answer);
        }
    }
}

// The probe's answer carries a device record, read as strictly as the record around it.
TEST(ModeChild, TheProbesAnswerIsReadWithItsDevice) {
    const LiveDevice gpu{"sm_86", "535.104.5", "GPU 0", "gpu", 1024};
    const std::string device = json::to_text(gpu);
    // The text goes in without quotes, so it has to be JSON already: the record's own text makes
    // an object, while "sm_86" with its quotes makes a string, which must be refused.
    const auto answer = [](std::string_view device_text) { return R"({"schema_version":1,"event":"device","device":)" + std::string(device_text) + "}"; };
    // Changes one spot in a copy of the device text, such as 1024 into "1024" in quotes. Only the
    // first match is replaced, so the text sought must not occur earlier in another field. If it
    // is not found at all, replace throws std::out_of_range, so a case can't quietly run on an
    // unchanged record.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string out = device;
        return answer(out.replace(out.find(from), from.size(), to));
    };
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> answer;  // the device target, or the failure's class, code and message
    };
    const std::vector<Case> cases = {
        {"a device", answer(device), "sm_86"},
        {"a failure as the child prints it", failure_line({"unsupported_device", "device_discovery_failed", "none", std::nullopt}),
         "unsupported_device device_discovery_failed none"},
        {"a key twice in the device", with(R"("type":"gpu")", R"("type":"gpu","type":"cpu")"), std::nullopt},
        {"a size as text", with("1024", R"("1024")"), std::nullopt},
        {"a device of text", answer(R"("sm_86")"), std::nullopt},
        {"a number for the class", {R"({"event":"failed","class":1,"code":"c","message":"m"})"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = last_record<ProbeAnswer>(WatchedOutput{c.line});
        EXPECT_EQ(record.has_value(), c.answer.has_value());
        if (record && c.answer) {
            // Whether a device is present decides which form is compared; a failure is joined as
            // class, code and message.
            const std::string got = record->device ? record->device->device_target
                                                   : record->failure_class + " " + record->code + " " + record->message;
            EXPECT_EQ(got, *c.answer);
        }
        if (record && record->device) {
            // The comparison above sees only the device target. Writing the device out again and
            // comparing the whole text also catches any other written field that was lost or
            // changed in reading.
            EXPECT_EQ(json::to_text(*record->device), device);
        }
    }
}

// The probe child runs the pack's native code, which can print records as well as the probe does:
// its word counts only where the probe itself could have said it.
TEST(ModeChild, TheProbesVerdictPassesOnOnlyItsOwnAnswers) {
    const auto vendor = backend::BackendVendor::Vulkan;
    const LiveDevice gpu{"sm_86", "535.104.5", "GPU 0", "gpu", 1024};
    const std::string device_line = R"({"schema_version":1,"event":"device","device":)" + json::to_text(gpu) + "}";
    // Made by the same function that builds the probe's failures, so its message has the wording
    // the verdict accepts for this vendor.
    const PluginFailure own = discovery_failure(vendor, "the image offers no device");
    struct Case {
        const char* name;
        std::string line;
        int exit_code;
        std::string verdict;  // the device target, or the failure's code and message
    };
    // An empty detail leaves just the fixed part of the message. The cases add the detail after
    // it, which holds only while discovery_failure puts the detail last.
    const std::string none = "device_discovery_failed " + discovery_failure(vendor, "").message;
    // A device is accepted with exit code 0 and a failure with 1. Each refused case departs from
    // one of these in a single point: the exit code, the class, the code or the message. The
    // refused text never shows up in the verdict; a message naming the exit status takes its
    // place.
    const std::vector<Case> cases = {
        {"a device", device_line, 0, "sm_86"},
        {"its own failure", failure_line(own), 1, "device_discovery_failed " + own.message},
        {"a device with a failing exit", device_line, 1, none + "the device probe child ended with status 1 and no answer"},
        {"its failure with a clean exit", failure_line(own), 0, none + "the device probe child ended with status 0 and no answer"},
        {"another class", failure_line({"pack_in_use", "device_discovery_failed", own.message, std::nullopt}), 1,
         none + "the device probe child ended with status 1 and no answer"},
        {"another code", failure_line({"unsupported_device", "no_signed_pack", own.message, std::nullopt}), 1,
         none + "the device probe child ended with status 1 and no answer"},
        {"a message of its own", failure_line({own.failure_class, own.code, "update your driver at example.org", std::nullopt}), 1,
         none + "the device probe child ended with status 1 and no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedChild run;
        // A wait status holds the exit code in its second byte, so 1 becomes 256; the low bits
        // stay zero, which means a normal exit and not a signal.
        run.status = c.exit_code << 8;
        run.out.bytes = c.line;
        auto verdict = probe_verdict(run, vendor, std::chrono::milliseconds(1000));
        EXPECT_EQ(verdict ? verdict->device_target : verdict.error().code + " " + verdict.error().message, c.verdict);
        if (!verdict) {
            // The compared text leaves the class out, so it is checked here. In the "another
            // class" case this is what would show "pack_in_use" being passed on.
            EXPECT_EQ(verdict.error().failure_class, "unsupported_device");
        }
    }
}

// The qualification child runs the pack too: a pass counts only for the pack it was given.
TEST(ModeChild, AQualificationPassCountsOnlyForThePackItWasGiven) {
    // The id is put between the quotes unescaped, so it must hold no quote or backslash.
    const auto qualified = [](std::string_view backend_id) {
        return R"({"schema_version":1,"event":"qualified","backend_id":")" + std::string(backend_id) + R"(","device":"Vulkan0"})";
    };
    struct Case {
        const char* name;
        std::string line;
        int exit_code;
        std::string verdict;  // "passed <device>" or "failed <why>"
    };
    // A pass that names no pack is refused just like one that names another. For a real failure
    // only the message comes through, without its class or code.
    const std::vector<Case> cases = {
        {"its pack", qualified("vulkan-pack"), 0, "passed Vulkan0"},
        {"another pack", qualified("vulkan-other"), 0, "failed the qualification child ended with status 0 and no verdict"},
        {"no pack named", R"({"event":"qualified","device":"Vulkan0"})", 0,
         "failed the qualification child ended with status 0 and no verdict"},
        {"its pack with a failing exit", qualified("vulkan-pack"), 1,
         "failed the qualification child ended with status 1 and no verdict"},
        {"a failure", failure_line({"qualification", "qualification_failed", "off by 0.5", std::nullopt}), 1, "failed off by 0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedChild run;
        // The same encoding as for the probe: the exit code belongs in the second byte of the wait
        // status.
        run.status = c.exit_code << 8;
        run.out.bytes = c.line;
        auto verdict = qualification_verdict(run, "vulkan-pack", std::chrono::milliseconds(1000));
        // Both outcomes are plain text here, so the leading word keeps them apart: an error that
        // happened to read "Vulkan0" could not match "passed Vulkan0".
        EXPECT_EQ(verdict ? "passed " + *verdict : "failed " + verdict.error(), c.verdict);
    }
}

}  // namespace
}  // namespace vestral::kernel::backend_plugin
