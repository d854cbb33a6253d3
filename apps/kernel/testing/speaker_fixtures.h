#pragma once
// The recordings the Voice ID tests enrol (speech of two voices, too little speech, silence, a
// stereo file), made once per test program by the speaker fixture script (torch and torchaudio).
#include <string>

#include "script_folder.h"

namespace vestral::kernel::testing {

inline const vestral::testing::ScriptFolder& speaker_fixtures() {
    static const auto made = vestral::testing::checked_script_folder("vestral-speaker-fixtures", std::string(VESTRAL_SOURCE_DIR) + "/libs/vestral-core/tests/speaker",
                                                                     "make_fixtures.py", {}, {"torch", "torchaudio"});
    return made;
}
inline std::string speaker_fixture(const std::string& name) { return (speaker_fixtures().path / name).string(); }

}  // namespace vestral::kernel::testing
