#pragma once
// The loose node record of a URL-test request, read by key as each value is needed. A key with
// aliases is decided by the first alias present, whatever its value: a present key of the
// wrong type reads as absent and hides the later aliases.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tessel {

class UrlTestRecord {
  public:
    explicit UrlTestRecord(const boost::json::value& node) : node_(node) {}

    // A JSON string, exactly as written.
    std::optional<std::string> text(std::initializer_list<std::string_view> keys) const;
    std::string text_or(std::initializer_list<std::string_view> keys, std::string_view fallback) const;
    // A non-negative JSON integer, all 64 bits; the caller keeps the low bits it needs.
    std::optional<std::uint64_t> integer(std::initializer_list<std::string_view> keys) const;
    std::optional<bool> boolean(std::initializer_list<std::string_view> keys) const;

    const boost::json::value& json() const { return node_; }

  private:
    const boost::json::value* first_present(std::initializer_list<std::string_view> keys) const;

    const boost::json::value& node_;
};

}  // namespace tessel
