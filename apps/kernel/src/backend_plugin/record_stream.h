#pragma once
// Where the plugin and qualification modes write their records: standard output as the process
// got it, moved to a descriptor of its own, while descriptor 1 becomes standard error. The parent
// reads every line of standard output as a record, and a pack's native code (its driver, loaded
// for the live probe or a qualification) may print there.
#include <ext/stdio_filebuf.h>

#include <memory>
#include <optional>
#include <ostream>

namespace vestral::kernel::backend_plugin {

class RecordStream {
public:
    // Takes standard output over; std::cout stays as it is when that is not possible.
    RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    std::ostream& out();

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::optional<std::ostream> stream_;
};

}  // namespace vestral::kernel::backend_plugin
