#pragma once
// Start-up sweeps the running program's folder for the staging files of writers that died. The
// test programs of a build share that folder, so a test that plants such a file and every test
// that runs the start-up hold this lock meanwhile, across processes: one's sweep cannot take
// another's file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/running_program.h"

namespace vestral::testing {

class ProgramFolderLock {
public:
    ProgramFolderLock() {
        if (auto program = running_program_path()) {
            fd_ = ::open((program->parent_path() / ".startup-sweep-tests.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        }
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~ProgramFolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProgramFolderLock(const ProgramFolderLock&) = delete;
    ProgramFolderLock& operator=(const ProgramFolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace vestral::testing
