// The test binary is also the sandbox child: probes re-run this executable with the probe
// argument. Paths ending in ".sleep", ".wait", ".spawn", ".linger", ".flood", ".shout", ".prefix" or ".forged" make
// the child misbehave for the sandbox tests. With "--probe-after-removal <pack>" a copy of it removes its own
// file, as an update replacing the program does, then prints its path and what a probe gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/running_program.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "json/record.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == vestral::ggml_runtime::kGgufProbeArgument) {
        const std::string_view path(argv[2]);
        if (path.ends_with(".sleep")) {
            for (;;) ::pause();
        }
        if (path.ends_with(".wait")) {
            // Never answers, its pid written beside the pack.
            std::ofstream(std::string(path) + ".pid") << ::getpid();
            for (;;) ::pause();
        }
        if (path.ends_with(".spawn")) {
            // A grandchild that would outlive its parent, its pid written beside the pack.
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                for (;;) ::pause();
            }
            std::ofstream(std::string(path) + ".pid") << grandchild;
            for (;;) ::pause();
        }
        if (path.ends_with(".linger")) {
            // Answers, but leaves a process behind holding its pipes, its pid written beside the pack.
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                for (;;) ::pause();
            }
            std::ofstream(std::string(path) + ".pid") << grandchild;
        }
        if (path.ends_with(".flood")) {
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 200; ++i) {
                if (::write(1, chunk.data(), chunk.size()) < 0) return 1;
            }
            return 0;
        }
        if (path.ends_with(".shout")) {
            // Fails with an error output near its cap: blanks, then "x" and two-byte characters.
            std::string text = "\n  x";
            for (int i = 0; i < 400'000; ++i) text += "\xC3\xA9";
            return ::write(2, text.data(), text.size()) < 0 ? 2 : 1;
        }
        if (path.ends_with(".prefix")) {
            // An honest record whose metadata prefix identifier differs in its last character.
            auto record = vestral::ggml_runtime::run_gguf_c_parser_probe_child(argv[2]);
            if (!record) return 1;
            auto output = vestral::json::from_text<vestral::ggml_runtime::GgufCParserProbeOutput>(*record);
            if (!output) return 1;
            char& last = output->metadata_prefix_content_id.back();
            last = last == '0' ? '1' : '0';
            const std::string line = vestral::json::to_text(*output) + "\n";
            return ::write(1, line.data(), line.size()) < 0 ? 1 : 0;
        }
        if (path.ends_with(".forged")) {
            // An honest record with one text replaced: "<pack>.forge" holds the text, a newline and
            // its replacement.
            auto record = vestral::ggml_runtime::run_gguf_c_parser_probe_child(argv[2]);
            std::ifstream forge(std::string(path) + ".forge");
            std::string from, to;
            if (!record || !std::getline(forge, from) || !std::getline(forge, to)) return 1;
            const auto at = record->find(from);
            if (at == std::string::npos) return 1;
            const std::string line = record->replace(at, from.size(), to) + "\n";
            return ::write(1, line.data(), line.size()) < 0 ? 1 : 0;
        }
    }
    if (argc == 3 && std::string_view(argv[1]) == "--probe-after-removal") {
        std::error_code ec;
        if (!std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe", ec), ec)) return 1;
        auto source = vestral::ggml_runtime::open_runtime_source(argv[2]);
        if (!source) return 1;
        auto probed = vestral::ggml_runtime::probe_gguf_runtime_source(*source);
        const auto path = vestral::running_program_path();
        std::printf("%s\n%s\n", path ? path->c_str() : "-", probed ? "ok" : probed.error().message.c_str());
        return 0;
    }
    if (auto code = vestral::ggml_runtime::run_gguf_parser_probe_child(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
