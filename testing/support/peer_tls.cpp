/*
 * Forwards the wrapper's operations to one Asio TLS stream on the heap. The header's templates
 * first reduce the caller's buffers to one and its handler to one of two erased types, so the
 * calls here need no templates.
 */
#include "peer_tls.hpp"

#include <boost/beast/websocket/ssl.hpp>

#include "runtime/tls_teardown.hpp"

namespace testing_support {

namespace asio = boost::asio;

PeerTls::PeerTls(next_layer_type socket, asio::ssl::context& ctx)
    : s_(std::make_unique<Inner>(std::move(socket), ctx)) {}
PeerTls::PeerTls(const executor_type& ex, asio::ssl::context& ctx) : s_(std::make_unique<Inner>(ex, ctx)) {}
// A move hands over only the pointer: the stream keeps its address, so references from inner()
// stay valid. The object moved from has no stream and can only be destroyed or assigned to.
PeerTls::PeerTls(PeerTls&&) noexcept = default;
PeerTls& PeerTls::operator=(PeerTls&&) noexcept = default;
PeerTls::~PeerTls() = default;

void PeerTls::handshake(asio::ssl::stream_base::handshake_type type, Handler handler) {
    s_->async_handshake(type, std::move(handler));
}
void PeerTls::read_some(asio::mutable_buffer b, IoHandler handler) {
    s_->async_read_some(b, std::move(handler));
}
void PeerTls::write_some(asio::const_buffer b, IoHandler handler) {
    s_->async_write_some(b, std::move(handler));
}
void PeerTls::shutdown(Handler handler) {
    s_->async_shutdown(std::move(handler));
}
std::size_t PeerTls::read_some_sync(asio::mutable_buffer b, boost::system::error_code& ec) {
    return s_->read_some(b, ec);
}
std::size_t PeerTls::write_some_sync(asio::const_buffer b, boost::system::error_code& ec) {
    return s_->write_some(b, ec);
}

void PeerTls::teardown(boost::beast::role_type role, Handler handler) {
    tessel::runtime::teardown_after_shutdown(role, *s_, std::move(handler));
}
void PeerTls::teardown(boost::beast::role_type role, boost::system::error_code& ec) {
    boost::beast::teardown(role, *s_, ec);
}

}  // namespace testing_support
