#pragma once
// The uploads to the paired server in flight, by the socket each runs on. A result may take half
// an hour to come, and the exit waits for every running command: at exit each upload is cut off
// (its socket shut for reading, which ends the wait for the result at once; the upload stops
// sending at its next piece), and one that begins later sends nothing.
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace vestral::remote_compute {

inline constexpr std::string_view kUploadsEndedText = "The remote request was ended: Vestral is quitting.";

class RunningUploads {
public:
    // Keeps a socket in the set for as long as its upload runs.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : uploads_(other.uploads_), socket_(other.socket_) { other.uploads_ = nullptr; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class RunningUploads;
        Hold(RunningUploads& uploads, int socket) : uploads_(&uploads), socket_(socket) {}
        RunningUploads* uploads_;
        int socket_;
    };

    // Nothing once the set is closed: the upload must not begin.
    std::optional<Hold> hold(int socket);
    bool closed() const;
    // At exit: cuts off every running upload and refuses later ones.
    void close();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::set<int> sockets_;
};

}  // namespace vestral::remote_compute
