/*
 * Puts plain TCP and TLS behind one type-erased transport and builds the layers that change how it
 * reads. A ByteStream shares its transport, so its copies see the same state, such as how much
 * read-ahead is left. Each layer holds the one beneath it: reads pass through its own logic first,
 * while writes, the end of sending and the TCP stream underneath go straight down. The bottom one
 * only refers to the session's stream and does not keep it alive.
 */
#include "byte_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <type_traits>

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One template for both stream types; they differ only in how sending ends.
template <class Stream>
class TransportOf final : public ByteStream::Transport {
public:
    explicit TransportOf(Stream& stream) : stream_(stream) {}
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
    void read_some(asio::mutable_buffer buffer, ByteStream::executor_type executor, ByteStream::TransferHandler handler) override {
        stream_.async_read_some(buffer, asio::bind_executor(std::move(executor), std::move(handler)));
    }
    void write_some(std::vector<asio::const_buffer> buffers, ByteStream::executor_type executor,
                    ByteStream::TransferHandler handler) override {
        stream_.async_write_some(std::move(buffers), asio::bind_executor(std::move(executor), std::move(handler)));
    }
    void end_sending(ByteStream::executor_type executor, ByteStream::EndHandler handler) override {
        // Runs after the TLS shutdown whatever its error, so the FIN is sent even when the
        // close_notify failed; the handler gets the result of the TCP shutdown alone. The flag is
        // set before the handler runs, which can then rely on it.
        auto finish = [this, handler = std::move(handler)](const boost::system::error_code&) mutable {
            boost::system::error_code ec;
            tcp().socket().shutdown(asio::socket_base::shutdown_send, ec);
            sending_ended_ = !ec;
            std::move(handler)(ec);
        };
        // Has to be decided at compile time, as a tcp_stream has neither native_handle nor
        // async_shutdown. The plain branch has nothing to wait for, so it posts: the handler must
        // not run inside the call that started it.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            asio::post(executor, [finish = std::move(finish)]() mutable { finish({}); });
        } else {
            // Marked as received, the peer's close_notify is not waited for.
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            stream_.async_shutdown(asio::bind_executor(std::move(executor), std::move(finish)));
        }
    }
    bool sending_ended() const override { return sending_ended_; }

private:
    Stream& stream_;
    bool sending_ended_ = false;
};

// A transport over another that changes only how it reads.
class ReadingOver : public ByteStream::Transport {
public:
    explicit ReadingOver(std::shared_ptr<ByteStream::Transport> beneath) : beneath_(std::move(beneath)) {}
    beast::tcp_stream& tcp() override { return beneath_->tcp(); }
    void write_some(std::vector<asio::const_buffer> buffers, ByteStream::executor_type executor,
                    ByteStream::TransferHandler handler) override {
        beneath_->write_some(std::move(buffers), std::move(executor), std::move(handler));
    }
    void end_sending(ByteStream::executor_type executor, ByteStream::EndHandler handler) override {
        beneath_->end_sending(std::move(executor), std::move(handler));
    }
    bool sending_ended() const override { return beneath_->sending_ended(); }

protected:
    std::shared_ptr<ByteStream::Transport> beneath_;
};

// Serves the bytes read ahead before it reads the stream beneath.
class ReadAhead final : public ReadingOver {
public:
    ReadAhead(std::shared_ptr<ByteStream::Transport> beneath, std::string bytes) : ReadingOver(std::move(beneath)), bytes_(std::move(bytes)) {}
    void read_some(asio::mutable_buffer buffer, ByteStream::executor_type executor, ByteStream::TransferHandler handler) override {
        if (bytes_.empty()) {
            beneath_->read_some(buffer, std::move(executor), std::move(handler));
            return;
        }
        // Copies what fits and never tops the read up from the stream beneath. With 10 bytes ahead
        // and a 4-byte buffer, three reads give 4, 4 and 2 bytes; the fourth goes beneath.
        const std::size_t n = asio::buffer_copy(buffer, asio::buffer(bytes_) + taken_);
        taken_ += n;
        if (taken_ == bytes_.size()) {  // not held for the rest of the connection
            bytes_ = std::string();
            taken_ = 0;
        }
        // A completion is never called from within its initiation.
        asio::post(executor, [handler = std::move(handler), n]() mutable { std::move(handler)(boost::system::error_code(), n); });
    }

private:
    std::string bytes_;
    std::size_t taken_ = 0;
};

// Shows each read's bytes to a check. A read in flight keeps it: the stream may go first.
class ReadChecked final : public ReadingOver, public std::enable_shared_from_this<ReadChecked> {
public:
    ReadChecked(std::shared_ptr<ByteStream::Transport> beneath, ByteStream::ReadCheck check)
        : ReadingOver(std::move(beneath)), check_(std::move(check)) {}
    void read_some(asio::mutable_buffer buffer, ByteStream::executor_type executor, ByteStream::TransferHandler handler) override {
        // Taken before the handler is moved into the lambda below, which has no slot of its own:
        // without binding it again, cancelling the read would not reach the operation beneath.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto checked = [self = shared_from_this(), buffer, handler = std::move(handler)](boost::system::error_code error, std::size_t n) mutable {
            // Only the n bytes just read are shown, in the reader's own buffer, so changes are
            // made in place. A read that failed skips the check and keeps its error and count; one
            // the check refuses reports 0 bytes with the check's error.
            const auto refused = error ? boost::system::error_code() : self->check_(std::span(static_cast<char*>(buffer.data()), n));
            std::move(handler)(refused ? refused : error, refused ? 0 : n);
        };
        beneath_->read_some(buffer, std::move(executor), asio::bind_cancellation_slot(slot, std::move(checked)));
    }

private:
    ByteStream::ReadCheck check_;
};

}  // namespace

ByteStream ByteStream::with_read_check(ReadCheck check) const {
    // The newest layer is the outermost: a check added after the read-ahead sees those bytes too,
    // one added before it does not.
    return ByteStream(std::make_shared<ReadChecked>(transport_, std::move(check)));
}

ByteStream ByteStream::with_read_ahead(std::string read_ahead) const {
    if (read_ahead.empty()) return *this;
    return ByteStream(std::make_shared<ReadAhead>(transport_, std::move(read_ahead)));
}

ByteStream ByteStream::plain(beast::tcp_stream& stream) {
    return ByteStream(std::make_shared<TransportOf<beast::tcp_stream>>(stream));
}

ByteStream ByteStream::tls(beast::ssl_stream<beast::tcp_stream>& stream) {
    return ByteStream(std::make_shared<TransportOf<beast::ssl_stream<beast::tcp_stream>>>(stream));
}

}  // namespace vestral::kernel
