/*
 * Turns errno values and error codes of both the standard and the Boost kind into one value with a
 * kind, a text and an optional number. Codes from the system and generic categories go through
 * from_errno, which takes the kind from the errno table; codes from other categories keep only
 * their message and get a kind here. diagnostic() then puts the kind's words, the number and the
 * text into one line.
 */
#include "runtime/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace tessel {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Other: return "other";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "other";
}

ErrorKind error_kind_from_errno(int err) {
    switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so this case covers both names and a second label
    // would not compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
    }
}

// The number goes into both the text and os_code: ENOENT, 2 on Linux, gives NotFound, "No such
// file or directory (os error 2)" and os_code 2.
IoError IoError::from_errno(int err) {
    return {error_kind_from_errno(err), fmt::format("{} (os error {})", std::strerror(err), err), err};
}

IoError IoError::from_error_code(const std::error_code& ec) {
    // The category must be checked before the value is used, since other categories number their
    // codes independently and the same number there means something else.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    if (ec == std::errc::operation_canceled) return {ErrorKind::Interrupted, ec.message()};
    return {ErrorKind::Other, ec.message()};
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return from_errno(ec.value());
    if (ec == boost::system::errc::operation_canceled) return {ErrorKind::Interrupted, ec.message()};
    // Asio keeps eof in a category of its own, so it is not taken for an errno above; os_code
    // stays 0 because its number is no system code.
    if (ec == boost::asio::error::eof) return {ErrorKind::UnexpectedEof, "end of stream"};
    return {ErrorKind::Other, ec.message()};
}

std::string IoError::diagnostic() const {
    // On Linux, from_errno(111) reads "connection refused error, code 111: Connection refused (os
    // error 111)"; with os_code 0 the code part is left out.
    if (os_code != 0) return fmt::format("{} error, code {}: {}", error_kind_name(kind), os_code, text);
    return fmt::format("{} error: {}", error_kind_name(kind), text);
}

}  // namespace tessel
