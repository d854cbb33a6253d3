#pragma once
// The Cohere Transcribe executor: a pool of owners, one pinned actor each, that hold a pack's
// encoder and decoder runtimes; a request checks one out, runs front end, encoder and greedy
// decode on its actor and returns the text with its segments.
#include "registry/executor_interface.h"

namespace vestral::models::cohere {

registry::BuiltinExecutorPair new_cohere_executors();

}  // namespace vestral::models::cohere
