#pragma once
// The admitted runner's benchmarks (runner_step.cpp), each timed for at least `min_time` seconds.

void register_runner_step_benchmarks(double min_time);
