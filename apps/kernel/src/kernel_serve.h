#pragma once
// The `serve` command of the kernel process. It lives in the library, not in the process entry, so
// that the two kernel executables do not each parse the server's headers again.
#include <memory>

#include "catalog/catalog_trust.h"
#include "command_line.h"

namespace vestral::kernel {

class PullJobs;

// The exit status of a command line the kernel cannot run.
inline constexpr int kUsageExit = 2;

// Serves until a termination signal; the process's exit status. `pulls`, when given, runs the
// model downloads in place of the kernel's own.
int serve(const ServeOptions& options, const catalog::CatalogTrust& catalog_trust, std::shared_ptr<PullJobs> pulls);

}  // namespace vestral::kernel
