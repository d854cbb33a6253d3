// The language a file transcription names, on the tiny Whisper fixture.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bound_model.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "registry/native_execution_services.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// "auto" in any case asks for the language to be detected, as naming none does: the run is not
// refused for a code no model has, and the reply names the language detected, not the word sent.
TEST(TranscriptionLanguage, AutoInAnyCaseIsDetectedAsNoLanguageIs) {
    vestral::testing::TempDir dir;
    const auto pack = dir / "tiny.vstr";
    // Yields the fixture's folder, not the pack's path: the pack lands at `pack`, and the folder
    // is needed below for its sample.
    const auto fixture = write_tiny_whisper_pack(pack);
    ASSERT_TRUE(fixture) << fixture.error();
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    KernelState state;
    state.home = dir / "home";
    state.services = *services;
    // Home and services are set on the state first, because loading the pack reads both from it.
    state.model->bind(load_bound_pack(pack, state.home, state.services));
    ASSERT_TRUE(state.model->current()->model) << state.model->current()->refusal.value_or("");
    // Declared after the state and the folder, so it is destroyed before either of them.
    RunningKernel kernel(state);

    const std::string wav = vestral::testing::read_bytes(*fixture / "samples" / "s3_sentence.wav");
    // Posts the sample once and gives the reply's language; with nullopt the form has no language
    // field at all.
    const auto language_of = [&](const std::optional<std::string>& asked) -> std::optional<std::string> {
        // The line break before each boundary belongs to the delimiter, so the WAV bytes and field
        // values arrive without an extra one.
        std::string form = "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav +
                           "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1"
                           "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json";
        if (asked) form += "\r\n--b0und4ry\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + *asked;
        form += "\r\n--b0und4ry--\r\n";
        const RawReply reply = send_uploading(kernel.port(), "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                                 std::to_string(kernel.port()) +
                                                                 "\r\nContent-Type: multipart/form-data; boundary=b0und4ry\r\n"
                                                                 "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
        // EXPECT, since ASSERT's bare return does not compile in a lambda that returns a value.
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto body = json::parse(reply.body);
        const json::Value* language = body ? body->find("language") : nullptr;
        // A body that is not JSON, a missing language and a null one all come back as nullopt.
        if (language == nullptr || language->as_string() == nullptr) return std::nullopt;
        return std::string(*language->as_string());
    };
    const std::optional<std::string> detected = language_of(std::nullopt);
    // Without this check, replies that name no language would compare equal below, nullopt to
    // nullopt, and the test would pass with nothing detected.
    ASSERT_TRUE(detected);
    for (const char* asked : {"auto", "AUTO", "Auto"}) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(language_of(std::string(asked)), detected);
    }
}

}  // namespace
}  // namespace vestral::kernel
