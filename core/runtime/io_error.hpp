#pragma once
// Errors travel as values: every fallible operation returns Result<T>.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace tessel {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// Lower-case words, as error kinds are named in diagnostic texts ("timed out").
std::string_view error_kind_name(ErrorKind kind);

// Why an operation failed, for the few callers whose next step depends on it: they decide by
// the cause, never by the text, which is for people. Set where the error is made; kept by every
// layer that passes the error on unchanged, lost where one makes a new error from it.
enum class ErrorCause : unsigned char {
    None,
    PoolClosed,   // the connection pool was closed under the operation
    NoIpv4,       // the target has no IPv4 address to connect to, and IPv6 is off
    OwnListener,  // the target leads back to a listener of this process
};

struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string text;
    // The operating-system (or service-manager) code behind the error, 0 when there is none.
    int os_code = 0;
    ErrorCause cause = ErrorCause::None;

    IoError() = default;
    IoError(ErrorKind k, std::string t, int code = 0) : kind(k), text(std::move(t)), os_code(code) {}
    IoError(ErrorKind k, std::string t, ErrorCause c) : kind(k), text(std::move(t)), cause(c) {}

    // "<system message> (os error <code>)", the kind derived from the errno value.
    static IoError from_errno(int err);
    // From an Asio/system error code; system-category codes are treated as errno values.
    static IoError from_error_code(const std::error_code& ec);
    static IoError from_error_code(const boost::system::error_code& ec);
    static IoError other(std::string t) { return {ErrorKind::Other, std::move(t)}; }

    // The detailed form shown after "install-service failed: " and in service log EXIT lines:
    // names the class of the error and, for an OS error, its code and category.
    std::string diagnostic() const;

    const std::string& message() const { return text; }
};

ErrorKind error_kind_from_errno(int err);

template <class T>
using Result = std::expected<T, IoError>;
using Status = std::expected<void, IoError>;

inline std::unexpected<IoError> fail(ErrorKind kind, std::string text, int code = 0) {
    return std::unexpected(IoError{kind, std::move(text), code});
}
inline std::unexpected<IoError> fail(ErrorKind kind, std::string text, ErrorCause cause) {
    return std::unexpected(IoError{kind, std::move(text), cause});
}
inline std::unexpected<IoError> fail(IoError e) { return std::unexpected(std::move(e)); }

}  // namespace tessel
