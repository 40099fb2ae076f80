// The configuration text reader and the parsed-value reader over the same bytes. Wherever the
// text is JSON that the control API's parser takes, a text the text reader accepts must give the
// value reader the same Config. The value reader takes object members in key order and sees one
// of repeated keys, so over the value written back as text in that order both readers must agree
// on accept or refuse, on the Config and on the error text up to the position. An accepted Config
// must also read back unchanged from what the writer makes of it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/config.hpp"

namespace json = boost::json;
using tessel::config::Config;

namespace {

[[noreturn]] void disagree(std::string_view what, std::string_view text, std::string_view value) {
    std::fprintf(stderr, "config readers disagree: %.*s\n  text:  %.*s\n  value: %.*s\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()), text.data(),
                 static_cast<int>(value.size()), value.data());
    std::abort();
}

std::string without_position(const std::string& error) {
    auto at = error.rfind(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// A record list longer than its fields: the text reader stops at the first element it has no
// field for, the value reader counts the elements.
bool extra_elements(std::string_view text, std::string_view value) {
    return text.starts_with("trailing characters") && value.starts_with("invalid length ") &&
           value.ends_with(", expected fewer elements in array");
}

// The control API's parser reads some numbers the text reader refuses as out of range (0e400)
// as NaN or infinity; such a value has no text of its own to compare with.
bool has_non_finite(const json::value& v) {
    if (const auto* d = v.if_double()) return !std::isfinite(*d);
    if (const auto* arr = v.if_array())
        return std::any_of(arr->begin(), arr->end(), [](const json::value& e) { return has_non_finite(e); });
    if (const auto* obj = v.if_object())
        return std::any_of(obj->begin(), obj->end(), [](const auto& m) { return has_non_finite(m.value()); });
    return false;
}

// The value with the members of every object in ascending byte order of their keys.
json::value sorted(const json::value& v) {
    if (const auto* arr = v.if_array()) {
        json::array out;
        for (const auto& e : *arr) out.push_back(sorted(e));
        return out;
    }
    if (const auto* obj = v.if_object()) {
        std::vector<std::string_view> keys;
        for (const auto& m : *obj) keys.push_back(m.key());
        std::sort(keys.begin(), keys.end());
        json::object out;
        for (auto k : keys) out.emplace(k, sorted(obj->at(k)));
        return out;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = tessel::config::read_config_text(text);

    if (from_text) {
        const std::string written = json::serialize(tessel::config::config_to_json(*from_text));
        const auto again = tessel::config::read_config_text(written);
        if (!again) disagree("written config does not read back", written, again.error());
        if (!(*again == *from_text)) disagree("written config reads back different", written, "");
    }

    json::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec || has_non_finite(parsed)) return 0;
    const auto from_value = tessel::config::read_config_value(parsed);
    if (from_text) {
        if (!from_value) disagree("accept/refuse", "accepted", from_value.error());
        if (!(*from_text == *from_value))
            disagree("accepted configs differ", json::serialize(tessel::config::config_to_json(*from_text)),
                     json::serialize(tessel::config::config_to_json(*from_value)));
    }

    // The same value as text in the order the value reader takes it, without repeated keys.
    const std::string in_key_order = json::serialize(sorted(parsed));
    const auto from_sorted = tessel::config::read_config_text(in_key_order);
    if (from_sorted.has_value() != from_value.has_value())
        disagree("accept/refuse", from_sorted ? "accepted" : from_sorted.error(),
                 from_value ? "accepted" : from_value.error());
    if (from_sorted) {
        if (!(*from_sorted == *from_value)) disagree("accepted configs differ", in_key_order, "");
    } else if (without_position(from_sorted.error()) != from_value.error() &&
               !extra_elements(from_sorted.error(), from_value.error())) {
        disagree("error texts", from_sorted.error(), from_value.error());
    }
    return 0;
}
