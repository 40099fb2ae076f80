#pragma once
// Messages between the service manager's callers, the supervisor and the service process: one
// line of space-separated words per SOCK_SEQPACKET message (the ready pipe of a start carries
// the same words, one message per line).
//
//   service -> supervisor:  HELLO <name> | STATUS <status> | RESULT <seq> <code>
//   supervisor -> service:  WELCOME | ACK <code> | CONTROL <seq> <code>
//   caller -> supervisor:   CONTROL <code> | START | DELETED
//   supervisor -> caller:   RESULT <code> <status> | ACCEPTED | RETRY | DONE <code> | OK
// <status> is the seven numbers of a ServiceStatus in declaration order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace platform::svcchan {

inline constexpr const char* kChannelVariable = "BRENLOW_SERVICE_CHANNEL";

enum class Recv { Message, Eof, Timeout, Error };

bool send_message(int fd, std::string_view message);
// Waits up to `timeout_ms` (-1: no limit) for one message.
Recv recv_message(int fd, std::string& out, int timeout_ms);

std::vector<std::string_view> words(std::string_view message);
bool parse_u32(std::string_view word, std::uint32_t& out);

std::string encode_status(const ServiceStatus& s);
// Reads the seven numbers from words[first..].
bool decode_status(const std::vector<std::string_view>& w, std::size_t first, ServiceStatus& out);

// A listening SOCK_SEQPACKET socket at `path` (an old file there is replaced); -errno on failure.
int listen_at(const std::filesystem::path& path);
// Connects to the socket at `path`; -errno on failure.
int connect_to(const std::filesystem::path& path);
// The user id of the peer of a connected socket, -1 when unknown.
long peer_uid(int fd);

// A monotonic clock in milliseconds for deadlines.
std::int64_t monotonic_ms();

}  // namespace platform::svcchan
