/*
 * Clears the process's dumpable flag and reports whether the kernel accepted.
 */
#include "common/private_memory.h"

#include <sys/prctl.h>

namespace vestral {

bool keep_process_memory_private() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace vestral
