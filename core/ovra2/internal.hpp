#pragma once
// Small helpers shared by this library's source files; not part of its interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::ovra2 {

inline constexpr const char* kRaceLog = "tessel::ovra2::entry_race";

inline constexpr std::size_t max_u16 = std::numeric_limits<std::uint16_t>::max();

// Completion token that hands back the error code instead of throwing it.
inline constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

inline long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tessel::ovra2
