#include "runtime/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "runtime/tls_teardown.hpp"

namespace tessel::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

struct TlsSocket::Pending {
    TlsSocket::Op op;
    void* data;
    std::size_t size;
    asio::any_completion_executor ex;  // the handler's
    asio::any_io_executor io;          // the socket's, which posts an early completion
    TlsSocket::IoHandler handler;
    bool shutdown_sent = false;
};

namespace {

using Pending = TlsSocket::Pending;

// Completes on the handler's executor: posted when still inside the initiating call (a handler
// must not run from there), directly when already running on that executor after a wait.
void finish(std::unique_ptr<Pending> p, error_code ec, std::size_t n, bool initiating) {
    auto handler = std::move(p->handler);
    auto ex = std::move(p->ex);
    auto io = std::move(p->io);
    p.reset();
    if (initiating)
        asio::post(
            io, asio::bind_executor(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); }));
    else
        std::move(handler)(ec, n);
}

// The code Asio's TLS stream would report for a failed call, so callers see one set of errors.
error_code failure(SSL* ssl, int result, int saved_errno) {
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL: {
            const unsigned long queued = ERR_get_error();
            ERR_clear_error();
            if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
            if (saved_errno != 0) return {saved_errno, asio::error::get_system_category()};
            return asio::ssl::error::stream_truncated;
        }
        case SSL_ERROR_SSL: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return asio::ssl::error::stream_truncated;
            return {static_cast<int>(code), asio::error::get_ssl_category()};
        }
        default: {
            ERR_clear_error();
            return asio::ssl::error::unspecified_system_error;
        }
    }
}

}  // namespace

TlsSocket::TlsSocket(next_layer_type socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
    if (!ssl_) {
        const error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        ERR_clear_error();
        throw boost::system::system_error(ec, "SSL_new");
    }
    // The modes Asio's stream sets, so records and retries behave the same; release-buffers
    // frees OpenSSL's record buffers whenever nothing is in flight.
    SSL_set_mode(
        ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TlsSocket::TlsSocket(TlsSocket&& o) noexcept
    : socket_(std::move(o.socket_)), ssl_(std::exchange(o.ssl_, nullptr)) {}

TlsSocket::~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
}

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE once the peer is gone and
// would end a process that does not ignore it; this one sends with MSG_NOSIGNAL, as Asio does.
int bio_fd(BIO* b) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int bio_retry(BIO* b, bool write) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        if (write)
            BIO_set_retry_write(b);
        else
            BIO_set_retry_read(b);
    }
    return -1;
}

int bio_write(BIO* b, const char* data, int size) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(bio_fd(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    return n >= 0 ? static_cast<int>(n) : bio_retry(b, true);
}

int bio_read(BIO* b, char* into, int size) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(bio_fd(b), into, static_cast<std::size_t>(size), 0);
    return n >= 0 ? static_cast<int>(n) : bio_retry(b, false);
}

int bio_puts(BIO* b, const char* text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_C_GET_FD:
            if (ptr) *static_cast<int*>(ptr) = bio_fd(b);
            return bio_fd(b);
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "tessel tcp socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, bio_puts);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// The socket OpenSSL reads and writes: the stream's own descriptor, in non-blocking mode. It is
// bound again when the connection was moved to another descriptor object, so OpenSSL never uses
// a number that may since belong to something else.
bool bind_socket(SSL* ssl, asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return false;
    const int fd = socket.native_handle();
    if (BIO* current = SSL_get_rbio(ssl); current && bio_fd(current) == fd) return true;
    error_code ignored;
    socket.non_blocking(true, ignored);
    BIO* bio = BIO_new(socket_method());
    if (!bio) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // one BIO for both ways: SSL_set_bio takes the one reference
    return true;
}

}  // namespace

void TlsSocket::start(Op op, void* data, std::size_t size, asio::any_completion_executor ex,
                      IoHandler handler) {
    auto p = std::make_unique<Pending>(
        Pending{op, data, size, std::move(ex), socket_.get_executor(), std::move(handler)});
    if (op == Op::Connect) SSL_set_connect_state(ssl_);
    if (op == Op::Accept) SSL_set_accept_state(ssl_);
    step(this, std::move(p), true);
}

void TlsSocket::step(TlsSocket* self, std::unique_ptr<Pending> p, bool initiating) {
    SSL* ssl = self->ssl_;
    if ((p->op == Op::Read || p->op == Op::Write) && p->size == 0)
        return finish(std::move(p), {}, 0, initiating);
    if (!bind_socket(ssl, self->socket_))
        return finish(std::move(p), asio::error::bad_descriptor, 0, initiating);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        int r = 0;
        switch (p->op) {
            case Op::Connect:
            case Op::Accept:
                r = SSL_do_handshake(ssl);
                break;
            case Op::Read:
                r = SSL_read_ex(ssl, p->data, p->size, &n);
                break;
            case Op::Write:
                r = SSL_write_ex(ssl, p->data, p->size, &n);
                break;
            case Op::Shutdown:
                r = SSL_shutdown(ssl);
                // 0: ours is sent and the peer's is still to come; the next call reads for it
                // (and answers -1 while it must wait, never 0 again).
                if (r == 0 && !p->shutdown_sent) {
                    p->shutdown_sent = true;
                    continue;
                }
                if (r == 0) return finish(std::move(p), asio::ssl::error::stream_truncated, 0, initiating);
                break;
        }
        if (r == 1) return finish(std::move(p), {}, n, initiating);
        const int saved_errno = errno;
        const int kind = SSL_get_error(ssl, r);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            const auto w =
                kind == SSL_ERROR_WANT_READ ? next_layer_type::wait_read : next_layer_type::wait_write;
            auto slot = asio::get_associated_cancellation_slot(p->handler);
            auto ex = p->ex;
            self->socket_.async_wait(
                w, asio::bind_cancellation_slot(
                       slot, asio::bind_executor(ex, [self, p = std::move(p)](error_code ec) mutable {
                           // A failed wait (a cancellation, a closed socket) leaves the session
                           // as it was, and `self` may be gone: only the handler is touched.
                           if (ec) return finish(std::move(p), ec, 0, false);
                           step(self, std::move(p), false);
                       })));
            return;
        }
        return finish(std::move(p), failure(ssl, r, saved_errno), 0, initiating);
    }
}

void teardown_tls(boost::beast::role_type role, TlsSocket& stream,
                  asio::any_completion_handler<void(error_code)> handler) {
    teardown_after_shutdown(role, stream, std::move(handler));
}

}  // namespace tessel::runtime
