// The sandbox child protocol: modes, time-out, output cap, replaced packs and wire records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "common/piped_spawn.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "runtime_vocabulary/stage_failure.h"
#include "gguf_fixtures.h"
#include "heap_meter.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using gguf_test::GgufBytes;
using testing::ScopedEnv;
using testing::TempDir;

std::string small_pack(std::string_view value) {
    // The header gives version 3, one tensor and one key. The tensor has four f32 values at offset
    // 0 of the data section, which is the 16 zero bytes after the padding. Two values of equal
    // length give packs of equal size, which the replacement test relies on.
    return GgufBytes().header(3, 1, 1).kv_str("k", value).tensor("t", {4}, 0, 0).pad(32).zeros(16).bytes;
}

std::string probe_error(const std::filesystem::path& path) {
    auto source = open_runtime_source(path);
    // EXPECT_TRUE does not end the function, so the next line returns before a failed source is
    // used.
    EXPECT_TRUE(source);
    if (!source) return {};
    auto r = probe_gguf_runtime_source(*source);
    return r ? std::string("ok") : r.error().message;
}

TEST(Sandbox, ModeAndTimeoutFromTheEnvironment) {
    // The value is trimmed and its case ignored. Unset and empty both mean Auto, and a word that
    // is not known, such as "2" or "yes", turns the sandbox on and not off.
    const std::vector<std::pair<std::optional<std::string>, GgufCParserSandboxMode>> modes = {
        {std::nullopt, GgufCParserSandboxMode::Auto}, {"", GgufCParserSandboxMode::Auto},     {" Disabled ", GgufCParserSandboxMode::Off},
        {"AUTO", GgufCParserSandboxMode::Auto},       {"2", GgufCParserSandboxMode::On},      {"off", GgufCParserSandboxMode::Off},
        {"0", GgufCParserSandboxMode::Off},           {"yes", GgufCParserSandboxMode::On}};
    for (const auto& [value, mode] : modes) {
        ScopedEnv env("VESTRAL_GGUF_C_PARSER_SANDBOX", value);
        EXPECT_EQ(read_gguf_c_parser_sandbox_mode(), mode) << value.value_or("<unset>");
    }
    // Whatever is not a plain positive whole number falls back to 30000 ms, zero included. Unlike
    // the mode, the value is not trimmed, so " 500" is refused, while a leading plus is allowed.
    const std::vector<std::pair<std::string, long>> timeouts = {{"0", 30000}, {" 500", 30000}, {"1.5", 30000}, {"abc", 30000}, {"+500", 500}, {"750", 750}};
    for (const auto& [value, ms] : timeouts) {
        ScopedEnv env("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", value);
        EXPECT_EQ(read_gguf_c_parser_sandbox_timeout().count(), ms) << value;
    }
    // Automatic mode decides by the program's path. The file name must match exactly and in lower
    // case, so a longer name such as "vestralx" is no match, and a program in a directory named
    // "deps" is left out even under the right name.
    EXPECT_TRUE(auto_mode_uses_sandbox("/opt/app/vestral-desktop"));
    EXPECT_TRUE(auto_mode_uses_sandbox("/opt/app/vestral"));
    EXPECT_FALSE(auto_mode_uses_sandbox("/opt/deps/vestral"));
    EXPECT_FALSE(auto_mode_uses_sandbox("/opt/app/Vestral"));
    EXPECT_FALSE(auto_mode_uses_sandbox("/opt/app/vestralx"));
}

TEST(Sandbox, ChildThatNeverAnswersIsKilledAtTheTimeout) {
    TempDir dir;
    // The pack is valid, with the same bytes that give "ok" under a .gguf name below. The ending
    // of the file name is what makes the child misbehave, here and in the tests that follow.
    const auto path = dir / "pack.sleep";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    ScopedEnv timeout("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", "300");
    EXPECT_EQ(probe_error(path), "sandboxed gguf C parser helper timed out for '" + path.string() + "' after 300ms");
}

// A time-out beyond what the clock counts in means waiting for the answer, never giving up at once.
TEST(Sandbox, AnEnormousTimeoutWaitsForTheChild) {
    TempDir dir;
    const auto path = dir / "pack.gguf";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // The first value is 10^13 ms, or 10^19 ns, more than a signed 64-bit count of nanoseconds can
    // hold (about 9.2 x 10^18). The second is 2^64 - 1 and does not even fit a signed count of
    // milliseconds. A deadline that wrapped round would lie in the past and end the wait at once.
    for (const char* ms : {"10000000000000", "18446744073709551615"}) {
        ScopedEnv timeout("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", ms);
        EXPECT_EQ(probe_error(path), "ok") << ms;
    }
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain a closing one, so the last is
    // searched for. The state letter follows after one space. A zombie, state Z, has ended and
    // waits only to be reaped, so it counts as gone.
    const auto state = line.rfind(')');
    return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

TEST(Sandbox, WhatATimedOutChildStartedIsKilledWithIt) {
    TempDir dir;
    const auto path = dir / "pack.spawn";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // Long enough for the child, this whole test program, to start and fork on a loaded machine.
    ScopedEnv timeout("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", "3000");
    EXPECT_EQ(probe_error(path), "sandboxed gguf C parser helper timed out for '" + path.string() + "' after 3000ms");
    pid_t grandchild = 0;
    // The process started by the child leaves its number beside the pack. If the file is missing
    // the number stays 0, and the assertion stops the test before 0 is used as a process number.
    std::ifstream(path.string() + ".pid") >> grandchild;
    ASSERT_GT(grandchild, 0);
    // A kill takes effect a moment later, so the state is polled for up to 100 x 20 ms, two
    // seconds, before it is judged.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(grandchild));
    // Cleans up after a failed expectation, so that the stray process does not outlive the test
    // run.
    if (process_alive(grandchild)) ::kill(grandchild, SIGKILL);
}

// The answer is taken at the child's exit, whatever it left holding its pipes; what it left goes
// with it.
TEST(Sandbox, AnAnswerIsTakenWhileWhatTheChildLeftHoldsItsPipes) {
    TempDir dir;
    const auto path = dir / "pack.linger";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // Ten minutes. A parent that waited for the pipes to close would hang here, because the
    // process left behind keeps them open; a prompt "ok" shows that the child's exit is what
    // counts.
    ScopedEnv timeout("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", "600000");
    EXPECT_EQ(probe_error(path), "ok");
    pid_t grandchild = 0;
    std::ifstream(path.string() + ".pid") >> grandchild;
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(grandchild));
    if (process_alive(grandchild)) ::kill(grandchild, SIGKILL);
}

// A process killed while its sandbox child parses (the kernel, when the application quits or dies)
// takes the child with it: only that process enforced the child's time limit.
TEST(Sandbox, AChildEndsWithTheProcessThatWaitsForIt) {
    TempDir dir;
    const auto path = dir / "pack.wait";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    ScopedEnv timeout("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS", "600000");
    // A fork of the test program plays the application that waits for the child. It leaves through
    // _exit, so it never goes on to run the remaining tests or their clean-up a second time.
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        (void)probe_error(path);
        ::_exit(0);
    }
    pid_t child = 0;
    // Waits up to 500 x 20 ms, ten seconds, for the child to report its number. The file may be
    // absent or still empty; either leaves 0 and the loop tries again.
    for (int i = 0; i < 500 && child == 0; ++i) {
        std::ifstream(path.string() + ".pid") >> child;
        if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(waiter, SIGKILL);
    ::waitpid(waiter, nullptr, 0);
    // Checked only after the waiter was killed and reaped, so a failure here leaves no waiter
    // behind.
    ASSERT_GT(child, 0);
    // The time limit of ten minutes cannot be what ends the child within these five seconds, and
    // the process that enforced it is gone.
    for (int i = 0; i < 250 && process_alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(child));
    if (process_alive(child)) ::kill(child, SIGKILL);
}

// An update replaces the program's file under the running program: its children still start, from
// the running image, in the automatic mode as in the forced one.
TEST(Sandbox, ChildrenStartAfterTheProgramFileIsGone) {
    TempDir dir;
    const auto program = dir / "vestral";  // a name the automatic mode sandboxes for
    const auto pack = dir / "pack.prefix";  // only a child's answer differs from the parse in process
    testing::write_bytes(pack, small_pack("v"));
    for (const char* value : {"auto", "on"}) {
        ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", value);
        std::filesystem::copy_file("/proc/self/exe", program, std::filesystem::copy_options::overwrite_existing);
        // The argument array needs writable characters, so these are named strings that live until
        // the child has been started.
        std::string arg0 = program.string(), flag = "--probe-after-removal", where = pack.string();
        char* argv[] = {arg0.data(), flag.data(), where.data(), nullptr};
        // The copy is started with an own process group and a link that ends it with this process.
        // It is the program whose file vanishes, and the sandbox child is one that it starts in
        // turn.
        auto child = spawn_piped(arg0.c_str(), argv, environ, ChildGroup::Own, ParentLink::Ends);
        ASSERT_TRUE(child) << value;
        std::string out;
        char buffer[4096];
        // The output is read to its end before the wait. A child that filled the pipe while its
        // parent was already waiting would block, and neither would go on.
        for (ssize_t n; (n = ::read(child->out.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(child->pid, &status, 0);
        EXPECT_EQ(status, 0) << value;
        // The first line is the program's path. The second is the refusal that a .prefix pack
        // draws from a child alone, so it proves that one was started and that the program did not
        // fall back to parsing in its own process.
        EXPECT_EQ(out, program.string() + "\nsandboxed gguf C parser observed a different file generation for '" + where + "'\n") << value;
    }
}

TEST(Sandbox, ASandboxChildParsesInItselfWhateverTheMode) {
    // A program that runs on instead of answering the probe would otherwise start itself again.
    TempDir dir;
    const auto path = dir / "pack.sleep";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // The variable marks this process as a sandbox child already, and that outweighs the mode
    // "on". Had another child been started, the .sleep pack would have run into the time limit
    // instead of giving "ok".
    ScopedEnv child(kSandboxChildVariable, "1");
    EXPECT_EQ(probe_error(path), "ok");
}

TEST(Sandbox, OutputAboveTheCapIsAReadError) {
    TempDir dir;
    const auto path = dir / "pack.flood";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // The cap is 128 x 1024 x 1024 bytes, 128 MiB. Going over it is reported as a failure to read
    // the output, not as a time-out.
    EXPECT_EQ(probe_error(path), "could not read sandboxed gguf C parser stdout: sandbox child output exceeded 134217728 bytes");
}

TEST(Sandbox, PackReplacedBetweenOpenAndProbe) {
    TempDir dir;
    const auto path = dir / "pack.gguf";
    // "first" and "other" have the same length, so the size of the file gives no hint that it was
    // replaced.
    testing::write_bytes(path, small_pack("first"));
    auto source = open_runtime_source(path);
    ASSERT_TRUE(source);
    testing::write_bytes(dir / "next.gguf", small_pack("other"));
    // The rename puts another file under the old name, while the open source still refers to the
    // first one. The child opens the path and so meets the new file.
    std::filesystem::rename(dir / "next.gguf", path);
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // Probed directly, for probe_error would open the path afresh, see the new file on both sides
    // and find no difference.
    auto r = probe_gguf_runtime_source(*source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sandboxed gguf C parser observed a different file generation for '" + path.string() + "'");
}

TEST(Sandbox, PrefixIdentifierOffByOneCharacterIsAnotherGeneration) {
    TempDir dir;
    const auto path = dir / "pack.prefix";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    EXPECT_EQ(probe_error(path), "sandboxed gguf C parser observed a different file generation for '" + path.string() + "'");
    // The inner setting hides the outer one until the test ends. The same pack now reads well in
    // process, so the difference above came from the child's answer and not from the file.
    ScopedEnv off("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    EXPECT_EQ(probe_error(path), "ok");
}

// A compromised child's record is checked as the parser checks a file: each forged field is
// refused, never handed on to the readers that size buffers and ranges by it.
TEST(Sandbox, ForgedRecordsAreRefusedByTheParent) {
    TempDir dir;
    const auto path = dir / "pack.forged";
    // "a": four f32 values at the data section's start (128); "b": one q8_0 block (34 bytes) at 160.
    testing::write_bytes(path, GgufBytes().header(3, 2, 1).kv_str("k", "v").tensor("a", {4}, 0, 0).tensor("b", {32}, 8, 32).pad(32).zeros(66).bytes);
    const std::string p = path.string();
    const std::string rebuild = "could not rebuild sandboxed gguf tensor index: ";
    const std::string index_refused = rebuild + "gguf tensor index initialization failed for '" + p + "'";
    // The refusals come from two stages. A record whose types are wrong fails to decode and gets
    // this text; one that decodes but describes an impossible file fails when the index or the
    // metadata is rebuilt.
    const std::string undecodable = "could not decode sandboxed gguf C parser output: data did not match any variant of untagged enum GgufCParserProbeWireOutput";
    const std::string a = R"("name":"a","dims":[4],"ggml_type":0,"type_name":"f32","size_bytes":16,"offset_bytes":128)";
    const std::string b = R"("name":"b","dims":[32],"ggml_type":8,"type_name":"q8_0","size_bytes":34,"offset_bytes":160)";
    const std::string kv = R"("k":{"String":"v"})";
    // Replaces the first match in a copy of the entry, so the originals stay usable for later
    // cases. The text looked for has to occur in the entry, since replace throws for a position
    // that was not found.
    const auto with = [](std::string entry, std::string_view from, std::string_view to) { return entry.replace(entry.find(from), from.size(), to); };
    struct Case {
        std::string from, to, expected;
    };
    // The first case changes nothing and must pass, which shows that the untouched record is
    // accepted. An offset of 96 lies 32 below the data section, and 96 - 128 wraps to
    // 18446744073709551584. An offset of 144 is 16 into the section, no multiple of the alignment
    // of 32. With an alignment of 64, "b" at 32 no longer fits. Sixteen values are half a q8_0
    // block.
    const std::vector<Case> cases = {
        {a, a, "ok"},
        // Dims far beyond the bytes claimed, whose rows would be sized by them.
        {b, with(b, "[32]", "[1099511627776]"), index_refused},
        {a, with(a, "[4]", "[4611686018427387904,4]"), index_refused},
        // Four bytes each for 2^62 + 4 values wrap round to the 16 claimed.
        {a, with(a, "[4]", "[4611686018427387908]"), index_refused},
        {a, with(a, "[4]", "[9223372036854775808]"), rebuild + "gguf tensor 'a' in '" + p + "' has negative dim: dim_index=0, value=-9223372036854775808"},
        {b, with(b, "[32]", "[16]"), index_refused},
        {a, with(a, "[4]", "[]"), index_refused},
        {a, with(a, "[4]", "[4,1]"), index_refused},
        // Offsets outside the file or the data section, or overlapping another tensor.
        {b, with(b, "160", "194"), rebuild + "gguf tensor 'b' in '" + p + "' exceeds file bounds: offset=194, size=34, file_size=194"},
        {a, with(a, "128", "96"), rebuild + "gguf tensor 'a' in '" + p + "' has offset overflow: data_section_offset=128, tensor_offset=18446744073709551584"},
        {b, with(b, "160", "144"), index_refused},
        // Types the parser does not know, or a name that is not the type's.
        {a, with(a, "\"ggml_type\":0", "\"ggml_type\":43"), rebuild + "gguf tensor 'a' in '" + p + "' has invalid ggml type 43"},
        {a, with(a, "\"ggml_type\":0", "\"ggml_type\":4"), rebuild + "gguf tensor 'a' in '" + p + "' has invalid ggml type 4"},
        {a, with(a, "\"f32\"", "\"q8_0\""), index_refused},
        // Names the parser refuses.
        {b, with(b, "\"b\"", "\"a\""), rebuild + "gguf tensor index contains duplicate tensor name 'a' in '" + p + "'"},
        {a, with(a, "\"a\"", R"("a\u0000")"), index_refused},
        {a, with(a, "\"a\"", '"' + std::string(64, 'a') + '"'), index_refused},
        // Metadata the parser could not have given, or a data alignment the tensors do not follow.
        {kv, R"("k":{"String":"v\u0000"})", "could not read gguf metadata from '" + p + "' in sandbox child: gguf metadata initialization failed for '" + p + "'"},
        {kv, R"("general.alignment":{"U32":64})", index_refused},
        {kv, R"("general.alignment":{"U32":3})", index_refused},
        {kv, R"("general.alignment":{"String":"32"})", index_refused},
        // Negative counts and sizes are no record at all.
        {a, with(a, "[4]", "[-4]"), undecodable},
        {a, with(a, "16", "-16"), undecodable},
    };
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    for (const auto& [from, to, expected] : cases) {
        SCOPED_TRACE(to);
        // The file beside the pack tells the child what to forge: the first line is the text to
        // find in its record, the second what to put there.
        testing::write_bytes(dir / "pack.forged.forge", from + "\n" + to + "\n");
        EXPECT_EQ(probe_error(path), expected);
    }
}

// A float the file holds reads alike in process and through the child, a NaN or an infinity bit
// for bit; a double is kept by neither.
TEST(Sandbox, MetadataFloatsReadAlikeInProcessAndInTheChild) {
    TempDir dir;
    const auto path = dir / "floats.gguf";
    // The values are given as bit patterns because NaNs cannot be told apart by comparison. The
    // list covers both zeros' odd one, both infinities, quiet and signalling NaNs, a payload and
    // the smallest subnormal.
    const std::vector<std::pair<std::string, std::uint32_t>> floats = {
        {"finite", std::bit_cast<std::uint32_t>(0.1f)},    {"negative zero", 0x80000000u},     {"plus infinity", 0x7f800000u},
        {"minus infinity", 0xff800000u},                    {"nan", 0x7fc00000u},               {"negative nan with a payload", 0xffc00123u},
        {"signalling nan", 0x7f800001u},                    {"smallest subnormal", 0x00000001u}};
    GgufBytes pack;
    // The key count is the floats plus the two doubles, and the header must state all of them even
    // though the doubles are not kept.
    pack.header(3, 1, floats.size() + 2).kv_f64("double", 0.5).kv_f64("infinite double", std::numeric_limits<double>::infinity());
    for (const auto& [key, bits] : floats) pack.kv_f32(key, std::bit_cast<float>(bits));
    testing::write_bytes(path, pack.tensor("t", {4}, 0, 0).pad(32).zeros(16).bytes);
    auto source = open_runtime_source(path);
    ASSERT_TRUE(source);
    std::vector<GgufMetadata> read;
    for (const char* mode : {"off", "on"}) {
        ScopedEnv env("VESTRAL_GGUF_C_PARSER_SANDBOX", mode);
        auto r = probe_gguf_runtime_source(*source);
        ASSERT_TRUE(r) << mode << ": " << r.error().message;
        // The pack has two keys more than this, so the doubles were dropped in both modes without
        // an error.
        EXPECT_EQ(r->first.values.size(), floats.size()) << mode;
        read.push_back(std::move(r->first));
    }
    // Equality holds with NaNs among the values, which a plain comparison of floats would deny, so
    // metadata compares them by their bits.
    EXPECT_EQ(read[0], read[1]);
    for (const auto& [key, bits] : floats) {
        SCOPED_TRACE(key);
        for (const GgufMetadata& m : read) {
            const float* v = find_metadata_value<float>(m, key);
            EXPECT_TRUE(v);
            // A missing key is recorded and the loop goes on to the next one, without reading
            // through a null pointer.
            if (v) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(*v), bits);
            }
        }
    }
}

TEST(Sandbox, ChildFailureCarriesItsErrorText) {
    TempDir dir;
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // An old version, and two tensors sharing their bytes.
    for (const std::string& bytes : {GgufBytes().header(1, 0, 0).zeros(32).bytes,
                                     GgufBytes().header(3, 2, 0).tensor("a", {4}, 0, 0).tensor("b", {4}, 0, 0).pad(32).zeros(32).bytes}) {
        const auto path = dir / "refused.gguf";
        // The second pack overwrites the first under the same name, so both runs expect the same
        // text.
        testing::write_bytes(path, bytes);
        const std::string p = path.string();
        // The message is in layers: the parent names the pack and the exit status, and after the
        // colon comes what the child wrote, which names the pack again.
        EXPECT_EQ(probe_error(path), "sandboxed gguf C parser helper failed for '" + p + "' with status exit code: 1: could not read gguf metadata from '" + p +
                                         "' in sandbox child: gguf metadata initialization failed for '" + p + "'");
    }
}

// A failed child's error output may be as long as its cap: the error carries it trimmed and cut
// to the envelope cap, never inside a character.
TEST(Sandbox, ChildErrorOutputIsCutAtTheCapOnACharacterBoundary) {
    TempDir dir;
    const auto path = dir / "pack.shout";
    testing::write_bytes(path, small_pack("v"));
    ScopedEnv mode("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    // The leading "x" shifts the two-byte characters by one, so that with an even cap the last of
    // them would straddle the cut. The loop below adds a character only while it fits whole, just
    // as the trimming has to.
    std::string kept = "x";
    while (kept.size() + 2 <= kSandboxEnvelopeTextCap) kept += "\xC3\xA9";
    EXPECT_EQ(probe_error(path), "sandboxed gguf C parser helper failed for '" + path.string() + "' with status exit code: 1: " + kept);
}

TEST(Sandbox, WireRecordDecoding) {
    TempDir dir;
    const auto path = dir / "pack.gguf";
    testing::write_bytes(path, small_pack("v"));
    // Fetches the child's record as text without decoding it, so that it can be altered before the
    // decoder sees it.
    auto record = run_gguf_c_parser_probe_child(path);
    ASSERT_TRUE(record) << record.error().message;
    // White space after the record is allowed, but any other character makes the whole text
    // invalid.
    EXPECT_TRUE(decode_gguf_c_parser_wire_output(*record + "\n"));
    auto trailing = decode_gguf_c_parser_wire_output(*record + "x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind, GgufCParserSandboxError::Kind::DecodeOutput);
    // An envelope reports a failure in place of a record. The decoder is not told which pack was
    // probed, so '<sandbox-child>' stands where the path would be, and the operation is left out
    // for this kind.
    auto other = decode_gguf_c_parser_wire_output(R"({"vestral_error":{"kind":"io","operation":"gguf-base-preflight-parse","detail":"d"}})");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "sandboxed gguf C parser helper failed for '<sandbox-child>' with status reported-error: d");
    // Opened just before the capacity envelope is decoded, so the first failure it holds is that
    // one. A capacity failure is recorded as a stage failure in addition to being returned.
    StageFailureCapture capture;
    auto capacity = decode_gguf_c_parser_wire_output(R"({"vestral_error":{"kind":"capacity","operation":"op","detail":"full"}})");
    ASSERT_FALSE(capacity);
    EXPECT_EQ(capacity.error().message, "sandboxed gguf C parser exhausted host capacity at op: full");
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->detail, "child operation 'op': full");
    // Text that is no JSON passes on the parser's own message, while valid JSON that is neither
    // record nor envelope gets the fixed text below.
    auto broken = decode_gguf_c_parser_wire_output(R"({"x":)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "could not decode sandboxed gguf C parser output: " + json::parse(R"({"x":)").error().to_string());
    auto neither = decode_gguf_c_parser_wire_output(R"({"x":1})");
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message, "could not decode sandboxed gguf C parser output: data did not match any variant of untagged enum GgufCParserProbeWireOutput");
}

// A record is one valid JSON value throughout, also in the keys the decoder skips; anything else,
// or a record of the wrong shape, is no record.
TEST(Sandbox, HostileWireTextIsNoRecord) {
    TempDir dir;
    const auto path = dir / "pack.gguf";
    testing::write_bytes(path, small_pack("v"));
    auto record = run_gguf_c_parser_probe_child(path);
    ASSERT_TRUE(record) << record.error().message;
    ASSERT_TRUE(decode_gguf_c_parser_wire_output(*record));
    // Puts an unknown key in front of an otherwise whole record; substr(1) drops the record's own
    // opening brace. A refusal can then come only from the value that is to be skipped.
    const auto skipped = [&](std::string_view value) { return "{\"x\":" + std::string(value) + "," + record->substr(1); };
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string out = *record;
        return out.replace(out.find(from), from.size(), to);
    };
    // The case that uses this cuts from here to the first closing brace in the record, so it
    // relies on the identity being the first object to close.
    const std::string identity = R"({"volume_serial_number")";
    const std::string len = "\"len\":" + std::to_string(std::filesystem::file_size(path));
    const std::string no_variant = "data did not match any variant of untagged enum GgufCParserProbeWireOutput";
    struct Case {
        std::string name, text, error;  // the error after the fixed text, or its first words
    };
    // Each case spoils one thing. 0x3f800000 is the finite value 1, which has to be written as a
    // number and not as bits. "007f800000" is as long as the proper "0x7f800000", so a check of
    // the length alone would miss it. 18446744073709551616 is 2^64, one more than the length can
    // hold.
    const std::vector<Case> cases = {
        {"nesting past the limit", skipped(std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded"},
        {"invalid UTF-8", skipped("\"\xC3\""), "invalid unicode code point"},
        {"a lone surrogate", skipped(R"("\udc00")"), "lone leading surrogate in hex escape"},
        {"a number past a double", skipped("1e999"), "number out of range"},
        {"NaN", skipped("NaN"), "expected value"},
        {"a cut record", record->substr(0, record->size() / 2), "EOF while parsing"},
        {"a repeated field", with("\"metadata\":", R"("metadata":{"values":{}},"metadata":)"), no_variant},
        {"a repeated metadata key", with(R"("k":{"String":"v"})", R"("k":{"String":"w"},"k":{"String":"v"})"), no_variant},
        // A float's bits stand only for a NaN or an infinity, in one spelling; null is none of them.
        {"a float as null", with(R"("k":{"String":"v"})", R"("k":{"F32":null})"), no_variant},
        {"a finite float as bits", with(R"("k":{"String":"v"})", R"("k":{"F32":"0x3f800000"})"), no_variant},
        {"bits in capitals", with(R"("k":{"String":"v"})", R"("k":{"F32":"0x7F800000"})"), no_variant},
        {"bits without their prefix", with(R"("k":{"String":"v"})", R"("k":{"F32":"007f800000"})"), no_variant},
        {"a length as text", with(len, "\"len\":\"3\""), no_variant},
        {"a length past 64 bits", with(len, "\"len\":18446744073709551616"), no_variant},
        {"an identity of four numbers", with(record->substr(record->find(identity), record->find('}') + 1 - record->find(identity)), "[1,2,3,4]"), no_variant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded in this process from prepared text, so no child runs for these cases.
        auto r = decode_gguf_c_parser_wire_output(c.text);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind, GgufCParserSandboxError::Kind::DecodeOutput);
            EXPECT_TRUE(r.error().message.starts_with("could not decode sandboxed gguf C parser output: " + c.error)) << r.error().message;
        }
    }
}

// An envelope's texts may fill the whole record: each reaches the error and the stage failure cut
// to the cap, never inside a character.
TEST(Sandbox, EnvelopeTextsAreCutAtTheCapOnACharacterBoundary) {
    // The cap counts bytes, and a character that would cross it is dropped whole. Behind cap - 1
    // letters a two-byte character is lost; behind cap - 2 it ends exactly at the cap and stays. A
    // four-byte character behind cap - 3 letters is lost, which leaves cap - 3 bytes.
    const std::size_t cap = kSandboxEnvelopeTextCap;
    const std::string x(cap, 'x');
    const std::string two_bytes = "\xC3\xA9";
    const std::string four_bytes = "\xF0\x9F\x8E\xA4";
    struct Case {
        // What is kept of the operation is empty for the "io" cases, because that message does not
        // show it.
        std::string kind, operation, detail, kept_operation, kept_detail;
    };
    const std::vector<Case> cases = {
        {"capacity", "op", "full", "op", "full"},
        {"capacity", "op", x, "op", x},
        {"capacity", "op", x + "y", "op", x},
        {"capacity", "op", std::string(8 * cap, 'y'), "op", std::string(cap, 'y')},
        {"capacity", x + "tail", "d", x, "d"},
        {"capacity", x.substr(1) + two_bytes, x.substr(1) + two_bytes, x.substr(1), x.substr(1)},
        {"capacity", "op", x.substr(2) + two_bytes + "z", "op", x.substr(2) + two_bytes},
        {"capacity", "op", x.substr(3) + four_bytes, "op", x.substr(3)},
        {"io", x + "tail", std::string(8 * cap, 'y'), "", std::string(cap, 'y')},
        {"io", "op", x.substr(1) + four_bytes, "", x.substr(1)},
    };
    for (const auto& c : cases) {
        // The trace gives sizes instead of the texts, which run to eight times the cap.
        SCOPED_TRACE(c.kind + " " + std::to_string(c.operation.size()) + " " + std::to_string(c.detail.size()));
        // A new capture for each case, so that its first failure cannot stem from the one before.
        StageFailureCapture capture;
        auto r = decode_gguf_c_parser_wire_output(json::to_text(GgufCParserFailureEnvelope{{c.kind, c.operation, c.detail}}));
        ASSERT_FALSE(r);
        if (c.kind == "capacity") {
            EXPECT_EQ(r.error().kind, GgufCParserSandboxError::Kind::CapacityExhausted);
            EXPECT_EQ(r.error().message, "sandboxed gguf C parser exhausted host capacity at " + c.kept_operation + ": " + c.kept_detail);
            ASSERT_TRUE(capture.first());
            EXPECT_EQ(capture.first()->detail, "child operation '" + c.kept_operation + "': " + c.kept_detail);
        } else {
            EXPECT_EQ(r.error().kind, GgufCParserSandboxError::Kind::ChildFailed);
            EXPECT_EQ(r.error().message, "sandboxed gguf C parser helper failed for '<sandbox-child>' with status reported-error: " + c.kept_detail);
            // A failure of another kind is returned to the caller and leaves no stage failure.
            EXPECT_FALSE(capture.first());
        }
    }
}

// A record is decoded in little more than the room its values take, not as a tree of its text.
TEST(Sandbox, AWireRecordDecodesWithinAFewTimesItsSize) {
    TempDir dir;
    const auto path = dir / "pack.gguf";
    testing::write_bytes(path, small_pack("v"));
    auto record = run_gguf_c_parser_probe_child(path);
    ASSERT_TRUE(record) << record.error().message;
    auto output = json::from_text<GgufCParserProbeOutput>(*record);
    ASSERT_TRUE(output);
    // Takes a real record and enlarges it with 200,000 numbers. Each is seven bytes of text, comma
    // included, and four bytes once decoded, so the text is about 1.4 MB and the values 0.8 MB. A
    // tree with a node for each number would go past the limit below.
    output->metadata.values["tokenizer.ggml.merges"] = GgufMetadataValue{std::vector<std::uint32_t>(200'000, 100'000)};
    const std::string text = json::to_text(*output);
    const std::size_t before = testing::live_heap_bytes;
    // The peak is set back to the present level after the text was built, so the difference
    // measures the decoding alone.
    testing::peak_heap_bytes = before;
    auto decoded = decode_gguf_c_parser_wire_output(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->metadata, output->metadata);
    EXPECT_LT(testing::peak_heap_bytes - before, 3 * text.size()) << text.size();
}

// A child's record past a count the parse keeps, or past the heap cap, matches neither record,
// and its decode stops before holding more than that bound allows; at the counts it decodes.
TEST(Sandbox, RecordsPastABoundAreRefusedAsTheyAreRead) {
    // Builds the smallest record that decodes, with the identity in its array form, so that the
    // keys and tensors passed in are the only large parts.
    const auto record = [](std::string_view values, std::string_view tensors) {
        return R"({"source_identity":[1,2,3,4,5],"metadata_prefix_content_id":"sha256:","tensor_index":{"path":"p",)"
               R"("data_section_offset_bytes":0,"tensors":)" + std::string(tensors) + R"(},"metadata":{"values":)" + std::string(values) + "}}";
    };
    const auto items = [](std::size_t n, std::string_view item) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
        return out + "]";
    };
    const auto keys = [](std::size_t n) {
        std::string out = "{";
        // The keys are numbered because a repeated key would be refused for that reason and hide
        // the bound under test.
        for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + R"(":{"Bool":true})";
        return out + "}";
    };
    // Both arrays have the full count and the U32Array case still decodes, so the bound on
    // elements applies to one array and not to their sum.
    const auto two_arrays = [&](std::string_view kind, std::size_t n) {
        const std::string array = items(n, kind == "StringArray" ? R"("")" : "0");
        return "{\"a\":{\"" + std::string(kind) + "\":" + array + "},\"b\":{\"" + std::string(kind) + "\":" + array + "}}";
    };
    const auto& limits = kRuntimePackParseLimits;
    // A tensor in its array form: name, dims, type, type name, size and offset, all empty or zero.
    // Decoding checks only shape and counts, so such a tensor passes here.
    const std::string tensor = R"(["",[],0,"",0,0])";
    struct Case {
        std::string name;
        // A function and not a string, so that a large text exists only while its own case runs.
        std::function<std::string()> text;
        bool decodes;
        // The limits grow with what may be read before the bound is met: 1 KiB for five dims, 1
        // MiB for tensors and array elements, 16 MiB for keys. Empty texts stay within the count
        // but each still takes a string object's room, so there the heap cap is what stops the
        // decoding.
        std::size_t most_held;  // for a refused record
    };
    const std::vector<Case> cases = {
        {"dims at the count", [&] { return record("{}", items(1, R"(["",[1,1,1,1],0,"",0,0])")); }, true, 0},
        {"a dim past the count", [&] { return record("{}", items(1, R"(["",[1,1,1,1,1],0,"",0,0])")); }, false, 1 << 10},
        {"tensors at the count", [&] { return record("{}", items(limits.max_tensors, tensor)); }, true, 0},
        {"a tensor past the count", [&] { return record("{}", items(limits.max_tensors + 1, tensor)); }, false, 1 << 20},
        {"keys at the count", [&] { return record(keys(limits.max_kv), "[]"); }, true, 0},
        {"a key past the count", [&] { return record(keys(limits.max_kv + 1), "[]"); }, false, 16 << 20},
        {"array elements at the count", [&] { return record(two_arrays("U32Array", limits.max_array_elements), "[]"); }, true, 0},
        {"an element past the count", [&] { return record(two_arrays("U32Array", limits.max_array_elements + 1), "[]"); }, false, 1 << 20},
        {"empty texts past the heap cap", [&] { return record(two_arrays("StringArray", limits.max_array_elements), "[]"); }, false, kSandboxRecordHeapCap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        const std::size_t before = testing::live_heap_bytes;
        testing::peak_heap_bytes = before;
        auto r = decode_gguf_c_parser_wire_output(text);
        // Taken at once, before the expectations below build messages of their own on the heap.
        const std::size_t held = testing::peak_heap_bytes - before;
        EXPECT_EQ(r.has_value(), c.decodes) << (r ? "" : r.error().message);
        if (!r) {
            EXPECT_EQ(r.error().message, "could not decode sandboxed gguf C parser output: data did not match any variant of untagged enum GgufCParserProbeWireOutput");
            EXPECT_LT(held, c.most_held);
        }
    }
}

TEST(Sandbox, ChildArgumentsAreChecked) {
    char program[] = "vestral";
    char probe[] = "__vestral-gguf-c-parser-probe";
    char a[] = "a";
    char b[] = "b";
    char* alone[] = {program, probe, nullptr};
    char* extra[] = {program, probe, a, b, nullptr};
    char* other[] = {program, a, nullptr};
    // After the probe word exactly one path is expected: none and two both give exit code 2.
    // Without the probe word the result is empty, which tells the caller that this is no child run
    // and that the program should go on.
    EXPECT_EQ(run_gguf_parser_probe_child(2, alone), 2);
    EXPECT_EQ(run_gguf_parser_probe_child(4, extra), 2);
    EXPECT_EQ(run_gguf_parser_probe_child(2, other), std::nullopt);
}

TEST(StrongFileIdentityJson, ObjectAndArrayForms) {
    const StrongFileIdentity id{1, 2, 3, 4, 5};
    EXPECT_EQ(json::to_text(id), R"({"volume_serial_number":1,"file_index":2,"len":3,"mtime_secs":4,"mtime_nanos":5})");
    // The unknown key "extra" is skipped in the object form. In the array form the place gives the
    // meaning, so four or six values are refused.
    auto object = json::from_text<StrongFileIdentity>(R"({"volume_serial_number":1,"file_index":2,"len":3,"mtime_secs":4,"mtime_nanos":5,"extra":[1]})");
    auto array = json::from_text<StrongFileIdentity>("[1,2,3,4,5]");
    ASSERT_TRUE(object);
    ASSERT_TRUE(array);
    EXPECT_EQ(*object, id);
    EXPECT_EQ(*array, id);
    EXPECT_FALSE(json::from_text<StrongFileIdentity>("[1,2,3,4]"));
    EXPECT_FALSE(json::from_text<StrongFileIdentity>("[1,2,3,4,5,6]"));
    // 4294967296 is 2^32, so the volume number must fit in 32 bits. The fraction in the next line
    // is refused and not rounded.
    EXPECT_FALSE(json::from_text<StrongFileIdentity>("[4294967296,2,3,4,5]"));
    EXPECT_FALSE(json::from_text<StrongFileIdentity>("[1.5,2,3,4,5]"));
    StrongFileIdentity other = id;
    // One nanosecond of difference makes another identity, on which the content id cache and the
    // sandbox's check of the file generation rest.
    other.mtime_nanos = 6;
    EXPECT_NE(other, id);
}

TEST(GgufMetadataJson, KindsAndOrder) {
    GgufMetadata m;
    m.values["b"].v = std::uint32_t{1};
    // "b" was put in first but "a" is written first, so the text does not depend on the order of
    // insertion. JSON has no infinity, so the float is written as its bits.
    m.values["a"].v = std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::to_text(m), R"({"values":{"a":{"F32":"0x7f800000"},"b":{"U32":1}}})");
    auto read = json::from_text<GgufMetadata>(R"({"values":{"k":{"U32":7}}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<std::uint32_t>(read->values.at("k").v), 7u);
    // The name of the kind is matched with its case, so "u32" is not "U32".
    EXPECT_FALSE(json::from_text<GgufMetadata>(R"({"values":{"k":{"u32":7}}})"));
    GgufMetadata s;
    s.values["n"].v = std::string(" 42 ");
    s.values["big"].v = std::uint64_t{4294967296};
    s.values["flag"].v = true;
    // A number may be stored as text with spaces around it. A 64-bit value that is too large is an
    // error of range, while a flag under the key counts as missing.
    EXPECT_EQ(read_gguf_u32_metadata(s, "n").value(), 42u);
    EXPECT_EQ(read_gguf_u32_metadata(s, "big").error().message, "value does not fit target u32");
    EXPECT_EQ(read_gguf_u32_metadata(s, "flag").error().kind, MetadataEntryError::Kind::Missing);
}

}  // namespace
}  // namespace vestral::ggml_runtime
