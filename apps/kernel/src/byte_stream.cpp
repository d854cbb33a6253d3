#include "byte_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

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
    void teardown(beast::role_type role, ByteStream::executor_type executor, ByteStream::TeardownHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, asio::bind_executor(std::move(executor), std::move(handler)));
    }

private:
    Stream& stream_;
};

}  // namespace

ByteStream ByteStream::plain(beast::tcp_stream& stream) {
    return ByteStream(std::make_shared<TransportOf<beast::tcp_stream>>(stream));
}

ByteStream ByteStream::tls(beast::ssl_stream<beast::tcp_stream>& stream) {
    return ByteStream(std::make_shared<TransportOf<beast::ssl_stream<beast::tcp_stream>>>(stream));
}

}  // namespace vestral::kernel
