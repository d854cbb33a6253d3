/*
 * Parses the client's byte stream one frame head at a time, keeping its place in members so that a
 * head split over two reads continues where it stopped. Payload bytes are skipped by count, which
 * holds only if every chunk passes through here once and in order.
 */
#include "realtime_frame_heads.h"

#include <algorithm>

#include <boost/system/errc.hpp>

namespace vestral::kernel {

boost::system::error_code ClientFrameHeads::read(std::span<char> bytes) {
    if (closing_) {
        // Tested before the subtraction, which could otherwise wrap; a read that uses up the
        // allowance exactly still passes.
        if (bytes.size() > after_close_) return boost::system::errc::make_error_code(boost::system::errc::message_size);
        after_close_ -= bytes.size();
    }
    for (std::size_t i = 0; i < bytes.size();) {
        if (payload_left_ > 0) {
            const auto skipped = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, bytes.size() - i));
            i += skipped;
            payload_left_ -= skipped;
            continue;
        }
        auto byte = static_cast<uint8_t>(bytes[i]);
        if (head_at_ == 0) {
            constexpr uint8_t kFin = 0x80, kOpcode = 0x0f, kPong = 0x0a, kControl = 0x08;
            if ((byte & kOpcode) == kPong) {
                if (pongs_left_ == 0) return boost::system::errc::make_error_code(boost::system::errc::message_size);
                --pongs_left_;
            } else if ((byte & (kFin | kControl)) == kFin) {
                // The final frame of a message refills the allowance, a last continuation (0x80)
                // included; a ping (0x89) or an unfinished text fragment (0x01) does not.
                pongs_left_ = pongs_;
            }
        } else if (head_at_ == 1) {
            const uint8_t short_length = byte & 0x7f;
            length_bytes_ = short_length == 127 ? 8 : short_length == 126 ? 2 : 0;
            length_ = length_bytes_ == 0 ? short_length : 0;
            const bool masked = (byte & 0x80) != 0;
            // A second byte of 0xFE is masked with a 16-bit length: 2 + 2 + 4 = 8 head bytes.
            head_size_ = 2 + length_bytes_ + (masked ? 4 : 0);
        } else if (head_at_ >= 2 && head_at_ < 2 + length_bytes_) {
            if (length_bytes_ == 8 && head_at_ == 2 && (byte & 0x80) != 0) forbidden_ = true;
            if (forbidden_) bytes[i] = static_cast<char>(byte = 0);
            length_ = length_ << 8 | byte;
        }
        ++i;
        if (++head_at_ == head_size_) {
            payload_left_ = length_;
            head_at_ = 0;
            head_size_ = 2;
            length_bytes_ = 0;
            forbidden_ = false;
        }
    }
    return {};
}

}  // namespace vestral::kernel
