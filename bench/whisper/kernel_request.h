#pragma once
// kernel_request/threads:N and kernel_rss: the kernel's file-transcription path on the trained
// tiny checkpoint (kernel_request/base: on random base-size weights), warm, stage by stage and
// beside the engine's own stages; and the resident
// memory of a kernel process that served four requests; speech_gate_long/threads:N: the speech
// gate over a three-minute file.
#include <filesystem>

namespace bench {

void register_kernel_request_benchmarks(bool smoke);

// The child side of kernel_rss: serves the four requests on the pack at `pack` and prints its
// figures on standard output. Returns the process's exit code.
int kernel_rss_child(const std::filesystem::path& pack);
inline constexpr const char* kKernelRssChildFlag = "--kernel-rss-child";

}  // namespace bench
