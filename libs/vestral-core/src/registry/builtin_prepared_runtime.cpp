/*
 * Creates the cache for shared prepared runtimes, taking its entry limit from a host cache row and
 * its budget from the pools.
 */
#include "registry/builtin_prepared_runtime.h"

#include "common/assert.h"
#include "pools/owner_pool_table.h"

namespace vestral::registry {

std::shared_ptr<BuiltinPreparedRuntimeCache> new_builtin_prepared_runtime_cache(std::string_view cache_row) {
    const auto row = pools::host_cache_row(cache_row);
    // An unknown row name is a programming error, and the row is dereferenced just below.
    VESTRAL_ASSERT(row.has_value(), "a prepared-runtime cache names a host cache row");
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<BuiltinPreparedRuntime>>(row->max_entries,
                                                                                                                  pools::available_memory_budget());
}

}  // namespace vestral::registry
