#pragma once
// The record readers' view of an already parsed JSON value: the same operations as the text
// reader, walking the value tree instead. Errors carry no position. Object members are taken in
// ascending byte order of their keys, each key once (the last occurrence wins).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/read_error.hpp"

namespace tessel::config {

class JsonValueCursor {
  public:
    struct SeqState {
        const boost::json::array* array = nullptr;
        std::size_t next = 0;
    };
    struct MapState {
        std::vector<std::pair<std::string_view, const boost::json::value*>> members;
        std::size_t next = 0;
    };

    explicit JsonValueCursor(const boost::json::value& root) : current_(&root) {}

    ReadResult<JsonToken> next_token();

    SeqState begin_seq();
    ReadResult<bool> seq_has_next(SeqState& seq);
    // Refuses elements that the record reader left unread.
    ReadResult<void> end_seq(SeqState& seq);

    MapState begin_map();
    ReadResult<std::optional<std::string>> map_next_key(MapState& map);
    ReadResult<void> map_value(MapState& map);
    ReadResult<void> end_map(MapState&) { return {}; }

    ReadResult<void> skip_value() { return {}; }

    ReadError locate(ReadError error) const { return error; }

  private:
    const boost::json::value* current_;
};

}  // namespace tessel::config
