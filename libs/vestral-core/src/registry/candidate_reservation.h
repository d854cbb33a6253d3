#pragma once
// The reserve step of a candidate whose owner declared its resident bytes: the larger of the two
// counts is admitted as system memory under the owner's name for as long as the hold lives.
#include <cstdint>
#include <string>

#include "registry/candidate_activation.h"

namespace vestral::registry {

ReserveStep reserve_declared_resident_bytes(std::string owner, uint64_t first, uint64_t second);

}  // namespace vestral::registry
