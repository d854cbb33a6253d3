#pragma once
// snapshot_parts/threads:N: a live snapshot's decode on the trained tiny checkpoint, what the
// language rows save of it and what building the cross-attention write graph and the one-token
// step graph takes of it.
namespace bench {

void register_snapshot_parts_benchmarks(bool smoke);

}  // namespace bench
