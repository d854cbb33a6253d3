// A library an accelerator pack ships for its plugin, built twice under one SONAME: the genuine
// copy the pack installs and an impostor the plugin's run path finds first.
extern "C" __attribute__((visibility("default"))) int sim_dependency_mark(void) { return SIM_DEPENDENCY_MARK; }
