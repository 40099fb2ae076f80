#pragma once
// A strict JSON reader over configuration text. It hands out one value at a time to the record
// readers, which decide what each value must be, and reports every fault with the line and
// column where it stood: lines count from 1, the column counts the bytes of that line up to and
// including the place of the fault.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/read_error.hpp"

namespace tessel::config {

class JsonTextReader {
  public:
    struct SeqState {
        bool first = true;
    };
    struct MapState {
        bool first = true;
    };

    explicit JsonTextReader(std::string_view text) : text_(text) {}

    // The next value: a scalar is consumed whole; for an array or an object only its kind is
    // reported and the reader stays in front of the bracket.
    ReadResult<JsonToken> next_token();

    // After next_token() reported Seq: consumes the bracket.
    SeqState begin_seq();
    // True when another element follows (the reader then stands in front of it).
    ReadResult<bool> seq_has_next(SeqState& seq);
    // Consumes the closing bracket; anything else left in the array is refused.
    ReadResult<void> end_seq(SeqState& seq);

    MapState begin_map();
    // The next member's key, or nothing at the closing brace (which is left for end_map).
    ReadResult<std::optional<std::string>> map_next_key(MapState& map);
    // The colon between a key and its value.
    ReadResult<void> map_value(MapState& map);
    ReadResult<void> end_map(MapState& map);

    // Skips one well-formed value of any nesting depth, without recursion.
    ReadResult<void> skip_value();

    // Only whitespace may follow the record.
    ReadResult<void> end_of_text();

    // Adds the current position to an error that has none yet.
    ReadError locate(ReadError error) const;

  private:
    std::optional<unsigned char> skip_whitespace();
    bool at_end() const { return index_ >= text_.size(); }
    unsigned char byte() const { return static_cast<unsigned char>(text_[index_]); }
    bool next_is_digit() const;

    ReadError error_at(std::size_t index, std::string_view message) const;
    // The fault is the byte just consumed.
    ReadError error_here(std::string_view message) const { return error_at(index_, message); }
    // The fault is the byte the reader looks at, not yet consumed.
    ReadError error_peek(std::string_view message) const;

    ReadResult<void> parse_ident(std::string_view rest);
    ReadResult<JsonToken> parse_number();
    ReadResult<std::string> parse_string();
    ReadResult<void> parse_escape(std::string& out);
    ReadResult<void> parse_unicode_escape(std::string& out);
    ReadResult<unsigned> parse_hex4();

    std::string_view text_;
    std::size_t index_ = 0;
};

}  // namespace tessel::config
