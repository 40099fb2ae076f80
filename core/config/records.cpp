// The field tables of Config, RuleDef and EntryCandidate, and the one reading procedure that
// both sources share: JsonTextReader for configuration text and JsonValueCursor for a parsed
// value. The config_to_json writer follows the same tables.

#include <bitset>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include <boost/json.hpp>

#include "config/config.hpp"
#include "config/json_text_reader.hpp"
#include "config/json_value_cursor.hpp"
#include "config/rule_def.hpp"

namespace tessel::config {
namespace {

// A pointer to the member that a table entry fills. The alternative it holds selects the assign
// and to_json overloads at compile time, so a member of a new type needs an alternative here and
// overloads of both that accept it.
template <class Rec>
using Slot = std::variant<std::string Rec::*, std::optional<std::string> Rec::*, std::uint16_t Rec::*,
                          std::optional<std::uint16_t> Rec::*, std::uint32_t Rec::*, std::int32_t Rec::*,
                          bool Rec::*, std::vector<std::string> Rec::*, std::vector<RuleDef> Rec::*,
                          std::vector<EntryCandidate> Rec::*>;

// One row of a record's table. The key serves reading, writing and error texts; the row's index is
// also the member's place when the record is given as an array.
template <class Rec>
struct Field {
    std::string_view key;
    Slot<Rec> slot;
    // Asks only that the member be present; an unrequired one that is absent keeps the record's
    // default.
    bool required = false;
    // The value is never quoted in an error text.
    bool secret = false;
};

// Describes a whole record to the generic readers and the writer: expecting is quoted when the
// value is neither array nor object, expecting_positions when an array ends before a required
// member.
template <class Rec>
struct Shape {
    std::string_view expecting;
    std::string_view expecting_positions;
    std::span<const Field<Rec>> fields;
    std::string_view alias = {};
    std::size_t alias_of = 0;

    // Index of the row for a key, compared byte for byte. The alias yields the index of its
    // target, so both names share one row and one seen bit in read_keyed.
    std::optional<std::size_t> find(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) return i;
        }
        // Without the emptiness test, a shape with no alias would map the key "" to row 0.
        if (!alias.empty() && key == alias) return alias_of;
        return std::nullopt;
    }
};

constexpr bool kRequired = true;
constexpr bool kSecret = true;

// The order of the rows is part of the input format, because an array is read in this order. A row
// added in the middle shifts the later places and may move the alias target in kConfigShape.
const Field<Config> kConfigFields[] = {
    {"mode", &Config::mode},
    {"proxy_port", &Config::proxy_port},
    {"socks_port", &Config::socks_port},
    {"tun_fd", &Config::tun_fd},
    {"tun_mtu", &Config::tun_mtu},
    {"type", &Config::type},
    {"server", &Config::server},
    {"server_port", &Config::server_port, kRequired},
    {"server_ip", &Config::server_ip},
    {"psk", &Config::psk, false, kSecret},
    {"aead_key", &Config::aead_key, false, kSecret},
    {"auth_id", &Config::auth_id},
    {"node_id", &Config::node_id},
    {"sni", &Config::sni},
    {"udp_port", &Config::udp_port},
    {"iplc_mode", &Config::iplc_mode},
    {"udp_lane_mode", &Config::udp_lane_mode},
    {"resume_ticket", &Config::resume_ticket, false, kSecret},
    {"resume_ttl_sec", &Config::resume_ttl_sec},
    {"morph_static_pub", &Config::morph_static_pub, false, kSecret},
    {"morph_api_path", &Config::morph_api_path},
    {"morph_sni_root", &Config::morph_sni_root},
    {"password", &Config::password, false, kSecret},
    {"anytls_pool_size", &Config::anytls_pool_size},
    {"anytls_entry_candidates", &Config::anytls_entry_candidates},
    {"ovra_v2_edge_psk", &Config::ovra_v2_edge_psk, false, kSecret},
    {"ovra_v2_aead_key", &Config::ovra_v2_aead_key, false, kSecret},
    {"ovra_v2_transport", &Config::ovra_v2_transport},
    {"ovra_v2_carrier_sni", &Config::ovra_v2_carrier_sni},
    {"ovra_v2_ws_path", &Config::ovra_v2_ws_path},
    {"ovra_v2_carrier_insecure_skip_verify", &Config::ovra_v2_carrier_insecure_skip_verify},
    {"ovra_v2_speed_observation", &Config::ovra_v2_speed_observation},
    {"routing_mode", &Config::routing_mode},
    {"geosite_srs_path", &Config::geosite_srs_path},
    {"geoip_srs_path", &Config::geoip_srs_path},
    {"fakeip_state_path", &Config::fakeip_state_path},
    {"domestic_dns", &Config::domestic_dns},
    {"system_dns_fallback", &Config::system_dns_fallback},
    {"extra_rules", &Config::extra_rules},
    {"subscription_rules", &Config::subscription_rules},
};
// Keeps the count in step with the "40 elements" of kConfigShape; read_keyed's bitset has room for
// 64 rows.
static_assert(std::size(kConfigFields) == 40);

const Field<RuleDef> kRuleDefFields[] = {
    {"type", &RuleDef::type, kRequired}, {"value", &RuleDef::value}, {"action", &RuleDef::action, kRequired},
    {"network", &RuleDef::network},      {"port", &RuleDef::port},
};

const Field<EntryCandidate> kEntryCandidateFields[] = {
    {"kind", &EntryCandidate::kind},     {"name", &EntryCandidate::name},
    {"server", &EntryCandidate::server}, {"server_ip", &EntryCandidate::server_ip},
    {"port", &EntryCandidate::port},
};

// Row 24, counted from 0, is anytls_entry_candidates; entry_candidates is read into the same
// member.
const Shape<Config> kConfigShape{"struct Config", "struct Config with 40 elements", kConfigFields,
                                 "entry_candidates", 24};
const Shape<RuleDef> kRuleDefShape{"struct RuleDef", "struct RuleDef with 5 elements", kRuleDefFields};
const Shape<EntryCandidate> kEntryCandidateShape{
    "struct EntryCandidate", "struct EntryCandidate with 5 elements", kEntryCandidateFields};

using Kind = JsonToken::Kind;
using Done = ReadResult<void>;

// Declared ahead because the overloads need one another: a record holds vectors, a vector holds
// records, and read_into below must see them all.
template <class S>
Done assign(S& s, const JsonToken& t, std::string& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, bool& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, std::uint16_t& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, std::uint32_t& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, std::int32_t& out, bool secret);
template <class S, class T>
Done assign(S& s, const JsonToken& t, std::optional<T>& out, bool secret);
template <class S, class T>
Done assign(S& s, const JsonToken& t, std::vector<T>& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, Config& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, RuleDef& out, bool secret);
template <class S>
Done assign(S& s, const JsonToken& t, EntryCandidate& out, bool secret);

// One step of the descent: fetches a token and lets the type of out choose the assign. For an
// array or object the token is only an announcement, and assign opens the container itself.
template <class S, class T>
Done read_into(S& s, T& out, bool secret) {
    auto token = s.next_token();
    if (!token) return std::unexpected(std::move(token.error()));
    return assign(s, *token, out, secret);
}

template <class S>
Done assign(S& s, const JsonToken& t, std::string& out, bool secret) {
    if (t.kind != Kind::String) return std::unexpected(s.locate(invalid_type(t, "a string", secret)));
    out = t.text;
    return {};
}

template <class S>
Done assign(S& s, const JsonToken& t, bool& out, bool secret) {
    if (t.kind != Kind::Bool) return std::unexpected(s.locate(invalid_type(t, "a boolean", secret)));
    out = t.boolean;
    return {};
}

// Shared by the integer widths. An integer outside the range is an invalid value, another kind an
// invalid type: 70000 for a u16 gives "invalid value: integer `70000`, expected u16".
template <class Int, class S>
Done assign_integer(S& s, const JsonToken& t, Int& out, std::string_view expecting, bool secret) {
    if (t.kind == Kind::Unsigned || t.kind == Kind::Signed) {
        // in_range compares by mathematical value, so -1 does not pass as a large unsigned number.
        bool fits = t.kind == Kind::Unsigned ? std::in_range<Int>(t.unsigned_value)
                                             : std::in_range<Int>(t.signed_value);
        if (!fits) return std::unexpected(s.locate(invalid_value(t, expecting, secret)));
        out =
            t.kind == Kind::Unsigned ? static_cast<Int>(t.unsigned_value) : static_cast<Int>(t.signed_value);
        return {};
    }
    // A number with a fraction or an exponent is floating point, even 1350.0.
    return std::unexpected(s.locate(invalid_type(t, expecting, secret)));
}

template <class S>
Done assign(S& s, const JsonToken& t, std::uint16_t& out, bool secret) {
    return assign_integer(s, t, out, "u16", secret);
}
template <class S>
Done assign(S& s, const JsonToken& t, std::uint32_t& out, bool secret) {
    return assign_integer(s, t, out, "u32", secret);
}
template <class S>
Done assign(S& s, const JsonToken& t, std::int32_t& out, bool secret) {
    return assign_integer(s, t, out, "i32", secret);
}

// Null empties the member, whereas an absent key leaves its default untouched. Any other token is
// judged as a plain T, in a temporary, so out changes only on success.
template <class S, class T>
Done assign(S& s, const JsonToken& t, std::optional<T>& out, bool secret) {
    if (t.kind == Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto r = assign(s, t, value, secret); !r) return r;
    out = std::move(value);
    return {};
}

// Elements gather in items and replace out only when the whole array was read, so a fault in one
// element rejects the list and leaves out as it was.
template <class S, class T>
Done assign(S& s, const JsonToken& t, std::vector<T>& out, bool secret) {
    if (t.kind != Kind::Seq) return std::unexpected(s.locate(invalid_type(t, "a sequence", secret)));
    auto seq = s.begin_seq();
    std::vector<T> items;
    Done result;
    while (result) {
        auto more = s.seq_has_next(seq);
        if (!more) {
            result = std::unexpected(std::move(more.error()));
        } else if (!*more) {
            break;
        } else {
            T item{};
            result = read_into(s, item, false);
            if (result) items.push_back(std::move(item));
        }
    }
    // Called after a failed element too, but that element's error is reported ahead of any from
    // closing.
    auto end = s.end_seq(seq);
    if (!result) return std::unexpected(s.locate(std::move(result.error())));
    if (!end) return end;
    out = std::move(items);
    return {};
}

// visit instantiates the lambda once for each alternative, which is how a runtime table row
// reaches the statically typed read_into.
template <class S, class Rec>
Done read_field(S& s, const Field<Rec>& field, Rec& rec) {
    return std::visit([&](auto member) { return read_into(s, rec.*member, field.secret); }, field.slot);
}

// Reads the members in the order the source gives them. Unknown keys are passed over, a repeated
// row is refused, and once the object ends the first required row not seen is reported as missing.
template <class S, class Rec>
Done read_keyed(S& s, typename S::MapState& map, const Shape<Rec>& shape, Rec& rec) {
    std::bitset<64> seen;
    while (true) {
        auto key = s.map_next_key(map);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        auto index = shape.find(**key);
        if (!index) {
            // The value of an unknown key must still be stepped over, or the source would not
            // stand at the next key.
            if (auto r = s.map_value(map); !r) return r;
            if (auto r = s.skip_value(); !r) return r;
            continue;
        }
        // field.key is the table's name, so entry_candidates after anytls_entry_candidates, or the
        // reverse, is reported as duplicate field `anytls_entry_candidates`.
        const Field<Rec>& field = shape.fields[*index];
        // Refused before the value is looked at, so a repeat is caught even when malformed.
        if (seen[*index]) return std::unexpected(duplicate_field(field.key));
        if (auto r = s.map_value(map); !r) return r;
        if (auto r = read_field(s, field, rec); !r) return r;
        seen[*index] = true;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].required && !seen[i]) return std::unexpected(missing_field(shape.fields[i].key));
    }
    return {};
}

// Reads an array as a record, row by row. It may end early if no required row is left: a Config
// array of 7 elements stops before server_port, row 7, and gives "invalid length 7, expected
// struct Config with 40 elements". Surplus elements are left for end_seq to refuse.
template <class S, class Rec>
Done read_positional(S& s, typename S::SeqState& seq, const Shape<Rec>& shape, Rec& rec) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        auto more = s.seq_has_next(seq);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
            if (auto r = read_field(s, shape.fields[i], rec); !r) return r;
        } else if (shape.fields[i].required) {
            return std::unexpected(invalid_length(i, shape.expecting_positions));
        }
    }
    return {};
}

// Accepts a record as an object or as an array and fills a fresh rec, so out is replaced only
// after the container was read and closed. A fault inside the record takes precedence over one
// from closing it.
template <class S, class Rec>
Done assign_record(S& s, const JsonToken& t, Rec& out, const Shape<Rec>& shape) {
    Rec rec{};
    if (t.kind == Kind::Seq) {
        auto seq = s.begin_seq();
        auto r = read_positional(s, seq, shape, rec);
        auto end = s.end_seq(seq);
        if (!r) return std::unexpected(s.locate(std::move(r.error())));
        if (!end) return end;
    } else if (t.kind == Kind::Map) {
        auto map = s.begin_map();
        auto r = read_keyed(s, map, shape, rec);
        auto end = s.end_map(map);
        // Record faults (missing, duplicate) are placed where the reader stands after the object.
        if (!r) return std::unexpected(s.locate(std::move(r.error())));
        if (!end) return end;
    } else {
        return std::unexpected(s.locate(invalid_type(t, shape.expecting, false)));
    }
    out = std::move(rec);
    return {};
}

// The flag is ignored for records: each field carries its own secret mark.
template <class S>
Done assign(S& s, const JsonToken& t, Config& out, bool) {
    return assign_record(s, t, out, kConfigShape);
}
template <class S>
Done assign(S& s, const JsonToken& t, RuleDef& out, bool) {
    return assign_record(s, t, out, kRuleDefShape);
}
template <class S>
Done assign(S& s, const JsonToken& t, EntryCandidate& out, bool) {
    return assign_record(s, t, out, kEntryCandidateShape);
}

// Entry point of the descent. Only the error's text is kept, so a position survives only as part
// of that text; what follows the value is not looked at.
template <class T, class S>
std::expected<T, std::string> read_whole(S& s) {
    T out{};
    if (auto r = read_into(s, out, false); !r) return std::unexpected(std::move(r.error().text));
    return out;
}

// The cursor only points into value, but the result copies what it needs and does not depend on it
// afterwards.
template <class T>
std::expected<T, std::string> read_from_value(const boost::json::value& value) {
    JsonValueCursor cursor(value);
    return read_whole<T>(cursor);
}

// Writing follows the same tables.
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

boost::json::value to_json(const std::string& v) {
    return boost::json::value(v);
}
boost::json::value to_json(bool v) {
    return boost::json::value(v);
}
boost::json::value to_json(std::uint16_t v) {
    return boost::json::value(static_cast<std::uint64_t>(v));
}
boost::json::value to_json(std::uint32_t v) {
    return boost::json::value(static_cast<std::uint64_t>(v));
}
boost::json::value to_json(std::int32_t v) {
    return boost::json::value(static_cast<std::int64_t>(v));
}
boost::json::value to_json(const RuleDef& v);
boost::json::value to_json(const EntryCandidate& v);
template <class T>
boost::json::value to_json(const std::vector<T>& items) {
    boost::json::array out;
    for (const auto& item : items)
        out.push_back(to_json(item));
    return out;
}

// Writes members in table order under their table names, never the alias. An empty optional is
// left out, while empty strings and lists are written. The secret mark does not matter here: those
// values are written like the others.
template <class Rec>
boost::json::object record_to_json(const Rec& rec, const Shape<Rec>& shape) {
    boost::json::object out;
    for (const auto& field : shape.fields) {
        std::visit(
            [&](auto member) {
                const auto& v = rec.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (is_optional<T>) {
                    if (v) out[field.key] = to_json(*v);
                } else {
                    out[field.key] = to_json(v);
                }
            },
            field.slot);
    }
    return out;
}

boost::json::value to_json(const RuleDef& v) {
    return record_to_json(v, kRuleDefShape);
}
boost::json::value to_json(const EntryCandidate& v) {
    return record_to_json(v, kEntryCandidateShape);
}

}  // namespace

// read_whole stops after the record, so trailing text such as a second object is caught only by
// end_of_text.
std::expected<Config, std::string> read_config_text(std::string_view text) {
    JsonTextReader reader(text);
    auto config = read_whole<Config>(reader);
    if (!config) return config;
    if (auto end = reader.end_of_text(); !end) return std::unexpected(std::move(end.error().text));
    return config;
}

std::expected<Config, std::string> read_config_value(boost::json::value value) {
    return read_from_value<Config>(value);
}

std::expected<Config, std::string> visit_config(boost::json::value value) {
    return read_config_value(std::move(value));
}

boost::json::object config_to_json(const Config& config) {
    return record_to_json(config, kConfigShape);
}

// Does not call end_of_text, so the list may be part of a longer text that the caller goes on
// reading.
std::expected<std::vector<RuleDef>, std::string> read_ruledef_list(JsonTextReader& reader) {
    return read_whole<std::vector<RuleDef>>(reader);
}
std::expected<std::vector<RuleDef>, std::string> read_ruledef_list(const boost::json::value& value) {
    return read_from_value<std::vector<RuleDef>>(value);
}
std::expected<std::vector<EntryCandidate>, std::string> read_entry_candidate_list(JsonTextReader& reader) {
    return read_whole<std::vector<EntryCandidate>>(reader);
}
std::expected<std::vector<EntryCandidate>, std::string> read_entry_candidate_list(
    const boost::json::value& value) {
    return read_from_value<std::vector<EntryCandidate>>(value);
}
std::expected<std::vector<std::string>, std::string> read_string_list(JsonTextReader& reader) {
    return read_whole<std::vector<std::string>>(reader);
}
std::expected<std::vector<std::string>, std::string> read_string_list(const boost::json::value& value) {
    return read_from_value<std::vector<std::string>>(value);
}

}  // namespace tessel::config
