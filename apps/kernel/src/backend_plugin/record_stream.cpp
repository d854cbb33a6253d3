#include "backend_plugin/record_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace vestral::kernel::backend_plugin {

RecordStream::RecordStream() {
    std::cout.flush();
    std::fflush(stdout);
    // Close-on-exec: a child of this process must not write records of its own into the stream.
    const int records = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (records < 0) return;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(records);
        return;
    }
    buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(records, std::ios::out);
    stream_.emplace(buffer_.get());
}

std::ostream& RecordStream::out() { return stream_ ? *stream_ : std::cout; }

}  // namespace vestral::kernel::backend_plugin
