#pragma once
// A connection's byte stream, plain TCP or TLS over TCP, behind one type: the HTTP exchange and
// the WebSocket session are compiled once for it instead of once per transport. It refers to the
// stream the session owns, which outlives every copy.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vestral::kernel {

class ByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using TransferHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using EndHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // What each transport does with the type-erased calls. Each handler comes with the executor it
    // is to complete on: the transports post completions through it, which the erased handler's
    // own executor does not allow.
    struct Transport {
        virtual ~Transport() = default;
        virtual boost::beast::tcp_stream& tcp() = 0;
        virtual void read_some(boost::asio::mutable_buffer buffer, executor_type executor, TransferHandler handler) = 0;
        virtual void write_some(std::vector<boost::asio::const_buffer> buffers, executor_type executor, TransferHandler handler) = 0;
        virtual void end_sending(executor_type executor, EndHandler handler) = 0;
        virtual bool sending_ended() const = 0;
    };

    static ByteStream plain(boost::beast::tcp_stream& stream);
    static ByteStream tls(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream);

    executor_type get_executor() { return transport_->tcp().get_executor(); }
    // The TCP stream underneath, for deadlines and closing (what beast::get_lowest_layer finds).
    boost::beast::tcp_stream& next_layer() { return transport_->tcp(); }
    // This stream with `read_ahead` handed to its first reads: bytes a reader took past the end of
    // what it parsed belong to what follows.
    ByteStream with_read_ahead(std::string read_ahead) const;
    // Shows `check` the bytes of each read before its reader sees them: it may change them, or
    // fail the read with an error of its own.
    using ReadCheck = std::function<boost::system::error_code(std::span<char>)>;
    ByteStream with_read_check(ReadCheck check) const;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* transport, boost::asio::mutable_buffer buffer) {
                auto executor = handler_executor(handler, *transport);
                transport->read_some(buffer, std::move(executor), std::move(handler));
            },
            token, transport_.get(), first_nonempty<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Transport* transport, std::vector<boost::asio::const_buffer> parts) {
                auto executor = handler_executor(handler, *transport);
                transport->write_some(std::move(parts), std::move(executor), std::move(handler));
            },
            token, transport_.get(),
            std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
    }

    // Ends this side's sending: over TLS its close_notify, without waiting for the peer's, which
    // would come after the bytes the peer still sends; then the TCP FIN. The connection stays open
    // for reading: the peer reads all it was sent while its own bytes are drained.
    template <class Token>
    auto async_end_sending(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, Transport* transport) {
                auto executor = handler_executor(handler, *transport);
                transport->end_sending(std::move(executor), std::move(handler));
            },
            token, transport_.get());
    }
    bool sending_ended() const { return transport_->sending_ended(); }

    // The WebSocket layer's close of the transport once its close frames are exchanged (found by
    // argument-dependent lookup): only this side's sending ends, the lingering close that drains
    // the peer's last bytes follows. The kernel's sockets are all servers, which close first.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
        stream.async_end_sending(std::forward<Handler>(handler));
    }

private:
    explicit ByteStream(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

    template <class Handler>
    static executor_type handler_executor(const Handler& handler, Transport& transport) {
        return boost::asio::get_associated_executor(handler, transport.tcp().get_executor());
    }

    // A read fills one buffer; an empty one would end it at once with nothing read.
    template <class Buffer, class Buffers>
    static Buffer first_nonempty(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (Buffer buffer(*it); buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    std::shared_ptr<Transport> transport_;
};

}  // namespace vestral::kernel
