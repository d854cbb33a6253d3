#pragma once
// serve_batch/width:N: Whisper requests served by the serve-batch engine on a simulated accelerator.
namespace bench {

void register_serve_batch_benchmarks(bool smoke);

}  // namespace bench
