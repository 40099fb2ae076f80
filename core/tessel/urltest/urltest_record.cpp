/*
 * Reads typed values from a JSON node by a list of aliases. Each typed reader asks first_present
 * for the one value that decides and then checks its type, without trying later aliases.
 */
#include "tessel/urltest/urltest_record.hpp"

#include <boost/json.hpp>

namespace tessel {

// The pointer leads into the caller's JSON value and is valid only as long as that value; a node
// that is not an object has no keys.
const boost::json::value* UrlTestRecord::first_present(std::initializer_list<std::string_view> keys) const {
    if (!node_.is_object()) return nullptr;
    const auto& o = node_.get_object();
    for (auto key : keys)
        if (const auto* v = o.if_contains(key)) return v;
    return nullptr;
}

std::optional<std::string> UrlTestRecord::text(std::initializer_list<std::string_view> keys) const {
    const auto* v = first_present(keys);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::string UrlTestRecord::text_or(std::initializer_list<std::string_view> keys,
                                   std::string_view fallback) const {
    auto t = text(keys);
    return t ? std::move(*t) : std::string(fallback);
}

std::optional<std::uint64_t> UrlTestRecord::integer(std::initializer_list<std::string_view> keys) const {
    const auto* v = first_present(keys);
    if (!v) return std::nullopt;
    // Boost.JSON parses 443 as a signed integer and uses the unsigned kind only above the signed
    // range, so both are accepted. Fractions and negatives read as absent.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::optional<bool> UrlTestRecord::boolean(std::initializer_list<std::string_view> keys) const {
    const auto* v = first_present(keys);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

}  // namespace tessel
