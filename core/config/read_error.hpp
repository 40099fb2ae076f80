#pragma once
// What the record readers meet in their input, and the error texts they compose from it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessel::config {

// One JSON value as a reader met it. Containers are only announced: their contents are read
// afterwards through the source's sequence and map operations.
struct JsonToken {
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    std::string text;
};

// A reader error. Faults of the JSON syntax know where they happened; faults of a record
// (wrong type, missing field, ...) get their position from the source that reports them.
struct ReadError {
    std::string text;
    bool positioned = false;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// "null", "integer `5`", "string \"a\"", ... With `redact` only the kind of value is named,
// so that the value of a secret field never ends up in an error text or a log line.
std::string found_text(const JsonToken& found, bool redact);

ReadError invalid_type(const JsonToken& found, std::string_view expected, bool redact);
ReadError invalid_value(const JsonToken& found, std::string_view expected, bool redact);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);

// Shortest decimal digits that read back as `value`, never in exponent form, with ".0" added
// when there is no fraction ("1350.0", "0.0001", "-0.0"; "inf" and "NaN" as they are).
std::string float_text(double value);

}  // namespace tessel::config
