/*
 * Converts the fake-IP pool state to and from JSON text. Encoding appends straight to one string.
 * Decoding runs a Boost.JSON basic_parser whose events go to a handler: a stack of open containers
 * tells it which field the next value belongs to, and each finished value moves its parent one
 * step on. The handler fills the snapshot as it reads, so the result counts only when parsing
 * ended without an error, the top-level value was closed and nothing but white space follows it.
 */
#include "engine/fakeip_snapshot.hpp"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

namespace tessel::engine {
namespace {

// Appends text as a quoted JSON string. Bytes from 0x20 up, apart from quote and backslash, are
// copied unchanged, so multi-byte UTF-8 passes through as it is.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        // Plain char may be signed; without the unsigned copy a UTF-8 byte such as 0xC3 would be
        // negative and pass the control-character test below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (u < 0x20) {
                    // JSON wants exactly four hex digits, hence the zero padding: byte 0x1f is
                    // written as u001f after the backslash.
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Which value the parser is about to deliver, decided by where it stands.
enum class Field {
    Top,
    Version,
    Slots,
    Cursor,
    Entries,
    Entry,
    Slot,
    Domain,
    Referenced,
    // The value of an unknown member, or anything nested inside it: accepted in whatever type and
    // dropped.
    Skip,
    // No value may stand here, for example a fifth value in the top-level array.
    Invalid,
};

// The kinds of container that can be open. The object and array forms have separate frames because
// one finds its fields by key and the other by position.
enum class Frame { TopObject, TopArray, EntryList, EntryObject, EntryArray, Skip };

struct StackItem {
    Frame frame;
    std::size_t index = 0;         // values seen so far (arrays)
    unsigned seen = 0;             // bit per known member (objects)
    // Set by on_key() and cleared by consumed(), so a key serves exactly one value.
    std::optional<Field> pending;  // member whose value comes next (objects)
};

// Reads the snapshot straight from the parser's events, so that duplicate members are seen
// and nothing but the snapshot is ever held in memory.
class SnapshotHandler {
  public:
    // basic_parser requires its handler to declare these four limits; the largest size_t leaves
    // sizes effectively unbounded.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    // Partly filled while parsing runs and after a refusal; read it only once complete() holds and
    // the parser reported no error.
    FakeIpSnapshot snapshot;
    // Stays empty when the parser itself rejects the text, which is how the decoder tells a syntax
    // error from a refused value.
    std::string reason;

    bool complete() const { return top_done_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_array_begin(boost::json::error_code& ec) {
        switch (next_field()) {
            case Field::Invalid:
                return refuse(ec);
            case Field::Top:
                return push(Frame::TopArray);
            // Containers inside a skipped value get a frame too, so that their end event pops
            // their own frame and not that of a known parent.
            case Field::Skip:
                return push(Frame::Skip);
            case Field::Entries:
                return push(Frame::EntryList);
            case Field::Entry:
                return start_entry(Frame::EntryArray);
            default:
                return refuse(ec, "unexpected array");
        }
    }

    bool on_object_begin(boost::json::error_code& ec) {
        switch (next_field()) {
            case Field::Invalid:
                return refuse(ec);
            case Field::Top:
                return push(Frame::TopObject);
            case Field::Skip:
                return push(Frame::Skip);
            case Field::Entry:
                return start_entry(Frame::EntryObject);
            default:
                return refuse(ec, "unexpected object");
        }
    }

    bool on_array_end(std::size_t, boost::json::error_code& ec) { return close(ec); }
    bool on_object_end(std::size_t, boost::json::error_code& ec) { return close(ec); }

    // The parser may deliver a key in pieces; text_ gathers them and on_key() adds the last one.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        text_.append(s.data(), s.size());
        StackItem& top = stack_.back();
        // Stays Skip for unknown names and for every key inside a skipped object.
        Field f = Field::Skip;
        if (top.frame == Frame::TopObject) {
            if (text_ == "version")
                f = Field::Version;
            else if (text_ == "slots")
                f = Field::Slots;
            else if (text_ == "cursor")
                f = Field::Cursor;
            else if (text_ == "entries")
                f = Field::Entries;
        } else if (top.frame == Frame::EntryObject) {
            if (text_ == "slot")
                f = Field::Slot;
            else if (text_ == "domain")
                f = Field::Domain;
            else if (text_ == "referenced")
                f = Field::Referenced;
        }
        // Only known members claim a bit, so unknown ones may repeat. Version has enumerator value
        // 1 and thus bit 2; a second "version" finds that bit set and is refused.
        if (f != Field::Skip) {
            const unsigned bit = 1u << static_cast<unsigned>(f);
            if (top.seen & bit) return refuse(ec, fmt::format("duplicate field `{}`", text_));
            top.seen |= bit;
        }
        top.pending = f;
        text_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        text_.append(s.data(), s.size());
        // Must be asked before consumed(), which clears the pending member or moves the array
        // index on.
        const Field f = next_field();
        bool ok = true;
        if (f == Field::Domain) {
            snapshot.entries.back().domain = std::move(text_);
        } else if (f != Field::Skip) {
            ok = refuse(ec, f == Field::Invalid ? "" : "unexpected string");
        }
        // Also needed after the move above, which leaves the string in an unspecified state;
        // leftovers would be glued to the front of the next key or string.
        text_.clear();
        return ok && consumed();
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
        // "-0" arrives as the value 0, so the sign has to be looked up in the text as well.
        if (i < 0 || (!s.empty() && s.front() == '-')) return scalar_mismatch(ec, "negative number");
        return on_unsigned(static_cast<std::uint64_t>(i), ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
        return on_unsigned(u, ec);
    }
    // Reached by numbers with a fraction or exponent, such as 1.0 or 1e3, even where the value is
    // whole, and by integers too large for 64 bits.
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
        return scalar_mismatch(ec, "number is not an integer");
    }
    bool on_bool(bool b, boost::json::error_code& ec) {
        const Field f = next_field();
        if (f == Field::Referenced) {
            snapshot.entries.back().referenced = b;
            return consumed();
        }
        return scalar_mismatch(ec, "unexpected boolean", f);
    }
    bool on_null(boost::json::error_code& ec) { return scalar_mismatch(ec, "unexpected null"); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    static constexpr unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }

    // Names the field of the coming value without changing any state. Objects answer from the
    // pending key, positional arrays from the index: in [1,65536,2,[]] the value 2 has index 2 and
    // is the cursor.
    Field next_field() const {
        if (stack_.empty()) return top_done_ ? Field::Invalid : Field::Top;
        const StackItem& top = stack_.back();
        switch (top.frame) {
            case Frame::Skip:
                return Field::Skip;
            case Frame::TopObject:
            case Frame::EntryObject:
                return top.pending.value_or(Field::Invalid);
            case Frame::EntryList:
                return Field::Entry;
            case Frame::TopArray: {
                static constexpr std::array<Field, 4> order{Field::Version, Field::Slots, Field::Cursor,
                                                            Field::Entries};
                return top.index < order.size() ? order[top.index] : Field::Invalid;
            }
            case Frame::EntryArray: {
                static constexpr std::array<Field, 3> order{Field::Slot, Field::Domain, Field::Referenced};
                return top.index < order.size() ? order[top.index] : Field::Invalid;
            }
        }
        return Field::Invalid;
    }

    bool push(Frame frame) {
        stack_.push_back({frame});
        return true;
    }

    // The entry is added before its values are read, so entries.back() is the one being filled,
    // and a member that never comes keeps its default.
    bool start_entry(Frame frame) {
        snapshot.entries.emplace_back();
        stack_.push_back({frame});
        return true;
    }

    // A value of the parent has been delivered in full.
    bool consumed() {
        // An empty stack means the top-level container itself has just closed and there is no
        // parent to advance.
        if (stack_.empty()) return true;
        StackItem& top = stack_.back();
        ++top.index;
        top.pending.reset();
        return true;
    }

    // Ends the innermost container: checks that it held what it must, then counts it as one
    // finished value of its parent. The frame is copied and popped first, so that consumed() acts
    // on the parent.
    bool close(boost::json::error_code& ec) {
        const StackItem top = stack_.back();
        stack_.pop_back();
        switch (top.frame) {
            case Frame::TopObject:
                for (Field f : {Field::Version, Field::Slots, Field::Cursor, Field::Entries}) {
                    if (!(top.seen & bit(f))) return refuse(ec, fmt::format("missing field `{}`", name(f)));
                }
                break;
            case Frame::TopArray:
                // Only too few values can fail here; next_field() has already refused a fifth.
                if (top.index != 4) return refuse(ec, "top-level array must hold 4 values");
                break;
            case Frame::EntryObject:
                // "referenced" is optional and stays false when left out, as is the third value of
                // the array form.
                for (Field f : {Field::Slot, Field::Domain}) {
                    if (!(top.seen & bit(f))) return refuse(ec, fmt::format("missing field `{}`", name(f)));
                }
                break;
            case Frame::EntryArray:
                if (top.index < 2) return refuse(ec, "entry array must hold 2 or 3 values");
                break;
            case Frame::EntryList:
            case Frame::Skip:
                break;
        }
        if (stack_.empty()) top_done_ = true;
        return consumed();
    }

    // Stores an integer in the field that is due. Range is tested before narrowing, because a cast
    // would wrap silently: slot 70000 would turn into 4464.
    bool on_unsigned(std::uint64_t u, boost::json::error_code& ec) {
        const Field f = next_field();
        switch (f) {
            case Field::Version:
                if (u > std::numeric_limits<std::uint32_t>::max()) return refuse(ec, "version out of range");
                snapshot.version = static_cast<std::uint32_t>(u);
                break;
            case Field::Slots:
                snapshot.slots = u;
                break;
            case Field::Cursor:
                snapshot.cursor = u;
                break;
            case Field::Slot:
                if (u > std::numeric_limits<std::uint16_t>::max()) return refuse(ec, "slot out of range");
                snapshot.entries.back().slot = static_cast<std::uint16_t>(u);
                break;
            case Field::Skip:
                break;
            default:
                return refuse(ec, f == Field::Invalid ? "" : "unexpected integer");
        }
        return consumed();
    }

    bool scalar_mismatch(boost::json::error_code& ec, std::string_view what) {
        return scalar_mismatch(ec, what, next_field());
    }
    // Inside a skipped value any scalar is fine and merely counts as consumed; elsewhere it ends
    // the parse.
    bool scalar_mismatch(boost::json::error_code& ec, std::string_view what, Field f) {
        if (f == Field::Skip) return consumed();
        return refuse(ec, f == Field::Invalid ? "" : what);
    }

    // Stops the parse by setting ec and returning false. The first reason is kept and is never
    // left empty, so the decoder reports it in place of the generic error code.
    bool refuse(boost::json::error_code& ec, std::string_view why = {}) {
        if (reason.empty()) reason = why.empty() ? "unexpected value" : std::string(why);
        ec = boost::json::error::syntax;
        return false;
    }

    static std::string_view name(Field f) {
        switch (f) {
            case Field::Version:
                return "version";
            case Field::Slots:
                return "slots";
            case Field::Cursor:
                return "cursor";
            case Field::Entries:
                return "entries";
            case Field::Slot:
                return "slot";
            case Field::Domain:
                return "domain";
            case Field::Referenced:
                return "referenced";
            default:
                return "?";
        }
    }

    // Open containers, innermost last; its depth is bounded by the parser's max_depth.
    std::vector<StackItem> stack_;
    std::string text_;
    // Set when the top-level object or array closes.
    bool top_done_ = false;
};

// Accepts the four white space characters of JSON; an empty rest passes too.
bool only_whitespace(std::string_view rest) {
    return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string encode_fakeip_snapshot(const FakeIpSnapshot& snapshot) {
    std::string out;
    // A size estimate to save reallocations; longer domains simply make the string grow.
    out.reserve(64 + snapshot.entries.size() * 48);
    // Doubled braces are fmt's escape for a literal brace; the single pairs take the values.
    fmt::format_to(std::back_inserter(out), R"({{"version":{},"slots":{},"cursor":{},"entries":[)",
                   snapshot.version, snapshot.slots, snapshot.cursor);
    bool first = true;
    for (const auto& e : snapshot.entries) {
        if (!first) out.push_back(',');
        first = false;
        fmt::format_to(std::back_inserter(out), R"({{"slot":{},"domain":)", e.slot);
        append_json_string(out, e.domain);
        out += e.referenced ? R"(,"referenced":true})" : R"(,"referenced":false})";
    }
    out += "]}";
    return out;
}

std::expected<FakeIpSnapshot, std::string> decode_fakeip_snapshot(std::string_view text) {
    boost::json::parse_options options;
    // Nesting inside unknown members counts as well; a snapshot itself needs only three levels:
    // top, entries, entry.
    options.max_depth = 64;
    boost::json::basic_parser<SnapshotHandler> parser(options);
    boost::json::error_code ec;
    // The false says that no more input follows, so a text that breaks off is an error.
    // write_some() stops after the first complete value and returns how much it used, which leaves
    // the rest to be checked here.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    SnapshotHandler& h = parser.handler();
    if (ec) {
        // A refusal also sets ec, so the handler's own reason has to be looked at first.
        if (!h.reason.empty()) return std::unexpected(std::move(h.reason));
        return std::unexpected(fmt::format("malformed JSON: {}", ec.message()));
    }
    if (!h.complete()) return std::unexpected("malformed JSON: incomplete document");
    if (!only_whitespace(text.substr(used))) return std::unexpected("trailing characters");
    return std::move(h.snapshot);
}

}  // namespace tessel::engine
