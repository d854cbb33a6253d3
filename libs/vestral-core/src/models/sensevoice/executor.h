#pragma once
// The SenseVoice executors: a pool of runtimes, each on its own pinned owner, served by the shared
// CTC family executor with the language passed in and the detected one reported.
#include "registry/executor_interface.h"

namespace vestral::models::sensevoice {

registry::BuiltinExecutorPair new_sensevoice_executors();

}  // namespace vestral::models::sensevoice
