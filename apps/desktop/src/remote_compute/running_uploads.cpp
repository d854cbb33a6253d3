#include "remote_compute/running_uploads.h"

#include <sys/socket.h>

namespace vestral::remote_compute {

RunningUploads::Hold::~Hold() {
    if (uploads_ == nullptr) return;
    std::lock_guard lock(uploads_->mutex_);
    uploads_->sockets_.erase(socket_);
}

std::optional<RunningUploads::Hold> RunningUploads::hold(int socket) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    sockets_.insert(socket);
    return Hold(*this, socket);
}

bool RunningUploads::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void RunningUploads::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Only the reading side: a write on a socket shut for writing raises SIGPIPE, which would end
    // the application. A socket stays open while it is held, so none is reused meanwhile.
    for (int socket : sockets_) ::shutdown(socket, SHUT_RD);
}

}  // namespace vestral::remote_compute
