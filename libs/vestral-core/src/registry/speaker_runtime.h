#pragma once
// What the holder of a speaker network can ask of it whatever its kind: to drop what it built or
// read so far (the next use does it again), and how many such runtimes it keeps now.
#include <cstdint>

namespace vestral::registry {

class SpeakerRuntime {
public:
    virtual ~SpeakerRuntime() = default;
    virtual void release() = 0;
    virtual std::uint64_t kept_runtimes() const = 0;
};

}  // namespace vestral::registry
