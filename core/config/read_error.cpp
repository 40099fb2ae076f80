/*
 * Builds the texts of record errors. Type and value faults go through compose, which has
 * found_text describe the token that was met, with or without its value; length and field faults
 * format their text directly. These errors leave here with positioned set to false, so that the
 * source's locate can still add a place. Floating point values are spelled out by float_text
 * rather than by the formatter.
 */
#include "config/read_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/debug_text.hpp"

namespace tessel::config {
namespace {

std::string_view kind_word(JsonToken::Kind kind) {
    switch (kind) {
        case JsonToken::Kind::Null:
            return "null";
        case JsonToken::Kind::Bool:
            return "boolean";
        case JsonToken::Kind::Signed:
        case JsonToken::Kind::Unsigned:
            return "integer";
        case JsonToken::Kind::Float:
            return "floating point";
        case JsonToken::Kind::String:
            return "string";
        case JsonToken::Kind::Seq:
            return "sequence";
        case JsonToken::Kind::Map:
            return "map";
    }
    return "value";
}

// For example "invalid type: integer `5`, expected a string", or "invalid type: integer, expected
// a string" when redacted.
ReadError compose(std::string_view what, const JsonToken& found, std::string_view expected, bool redact) {
    return {fmt::format("{}: {}, expected {}", what, found_text(found, redact), expected), false};
}

}  // namespace

std::string float_text(double value) {
    // Handled first because neither text has the digits and exponent that the steps below take
    // apart.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    // The copy gives atoi a terminated string; it accepts the sign and leading zero in "+03".
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // Digits before the decimal point.
    long point = exponent + 1;
    auto n = static_cast<long>(digits.size());
    // 0.0001 comes as "1e-04": digits "1", point -3, hence "0." with three zeros and the 1.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1350 comes as "1.35e+03": digits "135", point 4, so one zero is filled in before ".0".
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        // 12.5 comes as "1.25e+01": point 2 splits "125" into "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string found_text(const JsonToken& found, bool redact) {
    // Null and containers carry no value to show, so they give the same text either way.
    if (redact || found.kind == JsonToken::Kind::Null || found.kind == JsonToken::Kind::Seq ||
        found.kind == JsonToken::Kind::Map) {
        return std::string(kind_word(found.kind));
    }
    switch (found.kind) {
        case JsonToken::Kind::Bool:
            return fmt::format("boolean `{}`", found.boolean);
        case JsonToken::Kind::Signed:
            return fmt::format("integer `{}`", found.signed_value);
        case JsonToken::Kind::Unsigned:
            return fmt::format("integer `{}`", found.unsigned_value);
        case JsonToken::Kind::Float:
            return fmt::format("floating point `{}`", float_text(found.float_value));
        case JsonToken::Kind::String:
            return "string " + debug_quoted(found.text);
        default:
            return std::string(kind_word(found.kind));
    }
}

ReadError invalid_type(const JsonToken& found, std::string_view expected, bool redact) {
    return compose("invalid type", found, expected, redact);
}

ReadError invalid_value(const JsonToken& found, std::string_view expected, bool redact) {
    return compose("invalid value", found, expected, redact);
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected), false};
}

ReadError missing_field(std::string_view key) {
    return {fmt::format("missing field `{}`", key), false};
}

ReadError duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", key), false};
}

}  // namespace tessel::config
