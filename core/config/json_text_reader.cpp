/*
 * Reads JSON text step by step through one shared cursor, index_, without building a document
 * tree. next_token returns a scalar complete, but for an array or object only its kind, with the
 * cursor still on the opening bracket. The caller then begins the container, asks for each element
 * or key, reads the value and ends the container; an object also needs map_value between key and
 * value. The small state objects remember whether a comma is due. Failures come back as values
 * carrying line and column, and end_of_text closes the document.
 */
#include "config/json_text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace tessel::config {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number that does not fit a double is too large (rather than too small): its
// magnitude, the power of ten of its first significant digit, is then at least 0.
bool overflows(std::string_view number) {
    // The sign has no bearing on magnitude.
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    auto e = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exp = number.substr(e + 1);
        bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
        for (char c : exp)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000L);
        if (negative) exponent = -exponent;
    }
    auto dot = mantissa.find('.');
    std::string_view integer = mantissa.substr(0, dot);
    // The number grammar bars leading zeros, so any other integer part starts with a significant
    // digit. For "12e400" this is 2 - 1 + 400 = 401, too large.
    if (integer != "0") return static_cast<long>(integer.size()) - 1 + exponent >= 0;
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
    auto first = fraction.find_first_not_of('0');
    // A zero mantissa is never too large, whatever its exponent.
    if (first == std::string_view::npos) return false;
    // For "0.001e-400" the first significant digit is at offset 2, giving -3 - 400 = -403, so the
    // number is too small.
    return -static_cast<long>(first + 1) + exponent >= 0;
}

}  // namespace

ReadError JsonTextReader::error_at(std::size_t index, std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {fmt::format("{} at line {} column {}", message, line, column), true};
}

// For a fault at a byte that was looked at but not consumed: counting one byte further makes the
// position include it. At the end of the text there is no such byte, so the index is clamped.
ReadError JsonTextReader::error_peek(std::string_view message) const {
    return error_at(std::min(index_ + 1, text_.size()), message);
}

ReadError JsonTextReader::locate(ReadError error) const {
    // An error raised deeper in the text keeps its own position; only one without a position gets
    // the current one.
    if (error.positioned) return error;
    return error_here(error.text);
}

// Leaves the cursor on the byte it returns, so callers consume that byte themselves. An empty
// result means the text ended.
std::optional<unsigned char> JsonTextReader::skip_whitespace() {
    while (!at_end()) {
        unsigned char c = byte();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

bool JsonTextReader::next_is_digit() const {
    return !at_end() && is_digit(byte());
}

ReadResult<JsonToken> JsonTextReader::next_token() {
    auto peek = skip_whitespace();
    if (!peek) return std::unexpected(error_peek(kEofValue));
    JsonToken token;
    switch (*peek) {
        case 'n':
            // The first letter is consumed here, and parse_ident checks the remaining ones.
            ++index_;
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            token.kind = JsonToken::Kind::Null;
            return token;
        case 't':
        case 'f': {
            ++index_;
            bool value = *peek == 't';
            if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
            token.kind = JsonToken::Kind::Bool;
            token.boolean = value;
            return token;
        }
        case '"': {
            // parse_string expects to start just after the opening quote.
            ++index_;
            auto s = parse_string();
            if (!s) return std::unexpected(s.error());
            token.kind = JsonToken::Kind::String;
            token.text = std::move(*s);
            return token;
        }
        case '[':
            // The bracket stays unconsumed, because begin_seq steps over it; begin_map does the
            // same for a brace.
            token.kind = JsonToken::Kind::Seq;
            return token;
        case '{':
            token.kind = JsonToken::Kind::Map;
            return token;
        default:
            // The sign or first digit is left in place, since parse_number needs the start of the
            // number.
            if (*peek == '-' || is_digit(*peek)) return parse_number();
            return std::unexpected(error_peek(kExpectedValue));
    }
}

// Looks no further than the word itself: "nullx" yields null here, and the "x" fails in whichever
// step comes next.
ReadResult<void> JsonTextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return std::unexpected(error_here(kEofValue));
        // The byte is consumed before it is compared, so the error position includes the mismatch.
        char c = text_[index_++];
        if (c != expected) return std::unexpected(error_here(kExpectedIdent));
    }
    return {};
}

// Checks the grammar by hand first, then converts the accepted span. Plain integers become
// Unsigned or Signed when they fit 64 bits; everything else becomes Float.
ReadResult<JsonToken> JsonTextReader::parse_number() {
    const std::size_t start = index_;
    const bool negative = byte() == '-';
    if (negative) ++index_;
    if (at_end()) return std::unexpected(error_here(kEofValue));
    unsigned char c = byte();
    ++index_;
    if (c == '0') {
        // Only one leading zero.
        if (next_is_digit()) return std::unexpected(error_peek(kInvalidNumber));
    } else if (is_digit(c)) {
        while (next_is_digit())
            ++index_;
    } else {
        return std::unexpected(error_here(kInvalidNumber));
    }
    const std::size_t integer_end = index_;
    bool fractional = false;
    if (!at_end() && byte() == '.') {
        ++index_;
        // A point needs at least one digit after it: "1." at the end of the text is an unexpected
        // end, while "1.x" is an invalid number.
        if (!next_is_digit()) return std::unexpected(error_peek(at_end() ? kEofValue : kInvalidNumber));
        while (next_is_digit())
            ++index_;
        fractional = true;
    }
    if (!at_end() && (byte() == 'e' || byte() == 'E')) {
        ++index_;
        if (!at_end() && (byte() == '+' || byte() == '-')) ++index_;
        if (at_end()) return std::unexpected(error_here(kEofValue));
        c = byte();
        ++index_;
        if (!is_digit(c)) return std::unexpected(error_here(kInvalidNumber));
        while (next_is_digit())
            ++index_;
        // An exponent makes the number a Float even when its value is whole, as in "1e2".
        fractional = true;
    }

    JsonToken token;
    if (!fractional) {
        // The sign is left out because the magnitude is parsed as unsigned.
        std::string_view digits =
            text_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc{}) {
            // The magnitude of the lowest signed 64-bit value, 9223372036854775808, is one more
            // than that of the highest.
            constexpr auto kMinMagnitude =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            // "-0" lands here too and becomes unsigned 0, whereas "-0.0" stays a Float.
            if (!negative || magnitude == 0) {
                token.kind = JsonToken::Kind::Unsigned;
                token.unsigned_value = magnitude;
                return token;
            }
            if (magnitude <= kMinMagnitude) {
                token.kind = JsonToken::Kind::Signed;
                // Subtracting in unsigned arithmetic wraps instead of overflowing, so even the
                // lowest value converts: 5 becomes 2^64 - 5, which casts to -5.
                token.signed_value = static_cast<std::int64_t>(0 - magnitude);
                return token;
            }
        }
        // Integers beyond 64 bits are carried as floating point.
    }
    std::string_view number = text_.substr(start, index_ - start);
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports too large and too small with the same code, so overflows tells them
    // apart. "1e400" is refused, while "1e-400" is read as zero with its sign kept.
    if (ec == std::errc::result_out_of_range) {
        if (overflows(number)) return std::unexpected(error_here(kNumberOutOfRange));
        value = negative ? -0.0 : 0.0;
    }
    token.kind = JsonToken::Kind::Float;
    token.float_value = value;
    return token;
}

// Copies unescaped stretches in one piece and hands each backslash to parse_escape. On success the
// cursor is just past the closing quote. Bytes from 0x80 up are copied as they are, without a
// check of their encoding.
ReadResult<std::string> JsonTextReader::parse_string() {
    std::string out;
    std::size_t start = index_;
    while (true) {
        while (!at_end() && byte() != '"' && byte() != '\\' && byte() >= 0x20)
            ++index_;
        if (at_end()) return std::unexpected(error_here(kEofString));
        unsigned char c = byte();
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            return out;
        }
        if (c == '\\') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
            // The next stretch begins after the escape, otherwise its source characters would be
            // copied as well.
            start = index_;
            continue;
        }
        // Consumed first, so the reported position counts the control character.
        ++index_;
        return std::unexpected(error_here(kControlCharacter));
    }
}

// Entered with the backslash already consumed; appends the decoded character to what the string
// holds so far.
ReadResult<void> JsonTextReader::parse_escape(std::string& out) {
    if (at_end()) return std::unexpected(error_here(kEofString));
    char c = text_[index_++];
    switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u':
            return parse_unicode_escape(out);
        default:
            return std::unexpected(error_here(kInvalidEscape));
    }
    return {};
}

ReadResult<unsigned> JsonTextReader::parse_hex4() {
    // Testing the length up front lets the loop read four bytes without checking for the end.
    // Fewer than four remaining bytes are reported as an unfinished string, even if one of them is
    // not a digit.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error_here(kEofString));
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(byte());
        ++index_;
        if (digit < 0) return std::unexpected(error_here(kInvalidEscape));
        // For example "00e9" gives 233.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// Code points above 0xFFFF arrive as two escapes, a leading surrogate and then a trailing one,
// which are joined before being written as UTF-8.
ReadResult<void> JsonTextReader::parse_unicode_escape(std::string& out) {
    auto first = parse_hex4();
    if (!first) return std::unexpected(first.error());
    // A trailing surrogate cannot come first.
    if (*first >= 0xDC00 && *first <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
    if (*first < 0xD800 || *first > 0xDBFF) {
        append_utf8(out, *first);
        return {};
    }
    // A leading surrogate must be followed by the escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (at_end()) return std::unexpected(error_here(kEofString));
        char c = text_[index_++];
        if (c != expected) return std::unexpected(error_here(kUnexpectedEndOfHexEscape));
    }
    auto second = parse_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
    // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
    return {};
}

JsonTextReader::SeqState JsonTextReader::begin_seq() {
    // Valid only right after next_token returned Seq, while the cursor is on the bracket.
    ++index_;
    return {};
}

// True leaves the cursor at the next element, which the caller must read before asking again.
// False leaves the closing bracket for end_seq.
ReadResult<bool> JsonTextReader::seq_has_next(SeqState& seq) {
    auto peek = skip_whitespace();
    if (!peek) return std::unexpected(error_peek(kEofList));
    if (*peek == ']') return false;
    // Before the first element a comma is not accepted as a separator. For "[,1]" this returns
    // true with the cursor on the comma, and next_token then fails with "expected value".
    if (*peek == ',' && !seq.first) {
        ++index_;
        peek = skip_whitespace();
    } else if (seq.first) {
        seq.first = false;
    } else {
        return std::unexpected(error_peek(kExpectedListCommaOrEnd));
    }
    if (!peek) return std::unexpected(error_peek(kEofValue));
    // Reached with a bracket only after a comma, as in "[1,]", since an empty array has already
    // returned above.
    if (*peek == ']') return std::unexpected(error_peek(kTrailingComma));
    return true;
}

// Also serves a caller that stops before the array is exhausted: elements left over are then
// reported as an error, not skipped.
ReadResult<void> JsonTextReader::end_seq(SeqState&) {
    auto peek = skip_whitespace();
    if (!peek) return std::unexpected(error_peek(kEofList));
    if (*peek == ']') {
        ++index_;
        return {};
    }
    if (*peek == ',') {
        ++index_;
        auto next = skip_whitespace();
        // A bracket right after the comma is a trailing comma; another element, or the end of the
        // text, counts as trailing characters.
        return std::unexpected(error_peek(next == ']' ? kTrailingComma : kTrailingCharacters));
    }
    return std::unexpected(error_peek(kTrailingCharacters));
}

JsonTextReader::MapState JsonTextReader::begin_map() {
    ++index_;
    return {};
}

// The object counterpart of seq_has_next: an empty optional means the closing brace is next and is
// left for end_map. A returned key has been consumed, but its colon has not.
ReadResult<std::optional<std::string>> JsonTextReader::map_next_key(MapState& map) {
    auto peek = skip_whitespace();
    if (!peek) return std::unexpected(error_peek(kEofObject));
    if (*peek == '}') return std::optional<std::string>{};
    if (*peek == ',' && !map.first) {
        ++index_;
        peek = skip_whitespace();
    } else if (map.first) {
        // A comma before the first key passes this point and is refused below as a key that is not
        // a string.
        map.first = false;
    } else {
        return std::unexpected(error_peek(kExpectedObjectCommaOrEnd));
    }
    if (!peek) return std::unexpected(error_peek(kEofValue));
    if (*peek == '"') {
        ++index_;
        auto key = parse_string();
        if (!key) return std::unexpected(key.error());
        return std::optional<std::string>(std::move(*key));
    }
    if (*peek == '}') return std::unexpected(error_peek(kTrailingComma));
    return std::unexpected(error_peek(kKeyMustBeString));
}

// Must run between a key and its value, because next_token does not accept a colon.
ReadResult<void> JsonTextReader::map_value(MapState&) {
    auto peek = skip_whitespace();
    if (peek == ':') {
        ++index_;
        return {};
    }
    return std::unexpected(error_peek(peek ? kExpectedColon : kEofObject));
}

// Unlike end_seq, does not look past a comma, so any comma found here is reported as a trailing
// one.
ReadResult<void> JsonTextReader::end_map(MapState&) {
    auto peek = skip_whitespace();
    if (!peek) return std::unexpected(error_peek(kEofObject));
    if (*peek == '}') {
        ++index_;
        return {};
    }
    return std::unexpected(error_peek(*peek == ',' ? kTrailingComma : kTrailingCharacters));
}

// For use after the top-level value, where only whitespace may remain.
ReadResult<void> JsonTextReader::end_of_text() {
    if (skip_whitespace()) return std::unexpected(error_peek(kTrailingCharacters));
    return {};
}

ReadResult<void> JsonTextReader::skip_value() {
    // A skipped value goes through the same steps as a read one, so that a fault in it gets
    // the same text and position. Open containers, innermost last: the depth is bounded only
    // by the text, not by the stack.
    struct Open {
        // Selects which of the two states below is in use; the other stays at its default.
        bool map;
        SeqState seq;
        MapState members;
    };
    std::vector<Open> open;
    while (true) {
        // Each outer round reads the start of one value. A scalar is complete at once, while a
        // container is pushed and its contents are handled by the following rounds.
        auto token = next_token();
        if (!token) return std::unexpected(token.error());
        if (token->kind == JsonToken::Kind::Seq)
            open.push_back({false, begin_seq(), {}});
        else if (token->kind == JsonToken::Kind::Map)
            open.push_back({true, {}, begin_map()});

        // Up to the next value to skip, closing the containers that end here.
        while (true) {
            // With nothing open, the value that was asked for has ended; a lone scalar returns
            // here in the first round.
            if (open.empty()) return {};
            // The reference stays valid until the pop, since nothing is pushed inside this inner
            // loop.
            Open& inner = open.back();
            if (inner.map) {
                auto key = map_next_key(inner.members);
                if (!key) return std::unexpected(key.error());
                if (*key) {
                    if (auto r = map_value(inner.members); !r) return r;
                    // Leaves the inner loop so that next_token reads the member's value.
                    break;
                }
                if (auto r = end_map(inner.members); !r) return r;
            } else {
                auto more = seq_has_next(inner.seq);
                if (!more) return std::unexpected(more.error());
                if (*more) break;
                if (auto r = end_seq(inner.seq); !r) return r;
            }
            // The inner loop then goes on with the parent. For {"a":[1]} the array closes first,
            // then the object, and the empty stack ends the skip.
            open.pop_back();
        }
    }
}

}  // namespace tessel::config
