/*
 * Walks a parsed Boost.JSON tree through one pointer, current_, which names the value to be read
 * next. next_token turns that value into a token; for an array or object the caller then opens a
 * state object, and seq_has_next or map_value moves current_ to each child. The states keep their
 * own place in the container, so nested reads may move current_ freely. The tree must outlive the
 * cursor and its states, as they only point into it.
 */
#include "config/json_value_cursor.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/json.hpp>

namespace tessel::config {

ReadResult<JsonToken> JsonValueCursor::next_token() {
    const boost::json::value& v = *current_;
    JsonToken token;
    switch (v.kind()) {
        case boost::json::kind::null:
            token.kind = JsonToken::Kind::Null;
            break;
        case boost::json::kind::bool_:
            token.kind = JsonToken::Kind::Bool;
            token.boolean = v.get_bool();
            break;
        case boost::json::kind::int64:
            // A non-negative int64 is announced as Unsigned, so 5 gives the same token whether the
            // tree stores it as int64 or uint64.
            if (v.get_int64() < 0) {
                token.kind = JsonToken::Kind::Signed;
                token.signed_value = v.get_int64();
            } else {
                token.kind = JsonToken::Kind::Unsigned;
                token.unsigned_value = static_cast<std::uint64_t>(v.get_int64());
            }
            break;
        case boost::json::kind::uint64:
            token.kind = JsonToken::Kind::Unsigned;
            token.unsigned_value = v.get_uint64();
            break;
        case boost::json::kind::double_:
            token.kind = JsonToken::Kind::Float;
            token.float_value = v.get_double();
            break;
        case boost::json::kind::string:
            token.kind = JsonToken::Kind::String;
            token.text = std::string(v.get_string());
            break;
        case boost::json::kind::array:
            token.kind = JsonToken::Kind::Seq;
            break;
        case boost::json::kind::object:
            token.kind = JsonToken::Kind::Map;
            break;
    }
    return token;
}

JsonValueCursor::SeqState JsonValueCursor::begin_seq() {
    return {&current_->get_array(), 0};
}

// Also steps onto the element, so each true must be followed by reading it; a second call would
// pass over it.
ReadResult<bool> JsonValueCursor::seq_has_next(SeqState& seq) {
    if (seq.next >= seq.array->size()) return false;
    current_ = &(*seq.array)[seq.next++];
    return true;
}

ReadResult<void> JsonValueCursor::end_seq(SeqState& seq) {
    if (seq.next < seq.array->size())
        return std::unexpected(invalid_length(seq.array->size(), "fewer elements in array"));
    return {};
}

JsonValueCursor::MapState JsonValueCursor::begin_map() {
    MapState map;
    const boost::json::object& object = current_->get_object();
    std::unordered_map<std::string_view, std::size_t> position;
    for (const auto& member : object) {
        std::string_view key = member.key();
        // Indexes, not pointers, are remembered because members may reallocate as it grows.
        auto [it, inserted] = position.try_emplace(key, map.members.size());
        if (inserted) {
            map.members.emplace_back(key, &member.value());
        } else {
            map.members[it->second].second = &member.value();
        }
    }
    std::sort(map.members.begin(), map.members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return map;
}

// Only looks at the key: map_value does the advancing and must follow, or the same key comes back.
ReadResult<std::optional<std::string>> JsonValueCursor::map_next_key(MapState& map) {
    if (map.next >= map.members.size()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(map.members[map.next].first));
}

ReadResult<void> JsonValueCursor::map_value(MapState& map) {
    current_ = map.members[map.next++].second;
    return {};
}

}  // namespace tessel::config
