#pragma once
// The Whisper executor's serve-batch route: one encoded window's decode handed to the family's
// serve-batch lane, where it may share a decoder with concurrent requests, and the lane's answer
// as the executor's transcript.
#include "models/whisper/executor/serve_batch_lanes.h"
#include "serve_batch/serve_batch_error.h"

namespace vestral::models::whisper {

// Lanes of their own for one executor.
WhisperServeBatchLanes new_whisper_serve_batch_slot();

// A full queue, a gone owner and a reply that never came are the caller's to retry; any other
// failure is the decoder's.
WhisperExecutorError map_whisper_serve_batch_error(const serve_batch::ServeBatchError& error);

}  // namespace vestral::models::whisper
