#pragma once
// A deferred reply's wait: the work runs on the job workers while the connection watches its
// client, and the connection moves on only once the job has answered.
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "byte_stream.h"
#include "http_exchange.h"
#include "job_workers.h"

namespace vestral::kernel {

// Queues `work` and waits for its answer while reading the client: one that goes away before the
// answer cancels the job (one still waiting is answered at once) and gets nothing. Bytes that
// come meanwhile are dropped, as a connection serves one request.
boost::asio::awaitable<std::optional<KernelResponse>> await_deferred_reply(ByteStream& stream, DeferredWork work, JobWorkers& jobs);

}  // namespace vestral::kernel
