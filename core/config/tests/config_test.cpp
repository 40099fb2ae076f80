/*
 * Runs one table of inputs through the two configuration readers, read_config_text over raw text
 * and read_config_value over a value already parsed by Boost.JSON, and checks that both give the
 * expected Config or error. The errors agree except that the text reader adds a line and column,
 * so the helpers cut that ending off before the second comparison. Further tests send a Config
 * through the writer and back, call the list readers directly, and check the 32-byte hex decoder
 * and the small mode and node kind helpers. Error texts are compared in full, so rewording a
 * message in a reader means changing the tables here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "config/hex.hpp"
#include "config/json_text_reader.hpp"

using namespace tessel::config;
namespace json = boost::json;

namespace {

// An expectation is either an error text or, when it starts with '{', a JSON object holding
// fields that the accepted Config must have (compared through config_to_json).
struct Case {
    // Goes into the failure message behind "text: " or "value: ", which is how a failing row is
    // found, so it should be unique in the table.
    std::string what;
    std::string input;
    // For a refusal this is the whole message with its position; for an accepted input the object
    // may list just the fields the case is about.
    std::string text_expect;
    // Empty: the text expectation without its " at line ..." ending. "-": text only (the input
    // is not valid JSON, or too deep for the control API's parser).
    std::string value_expect = {};
};

// Compared by content with value_expect, which is a std::string, so writing "-" in a row has the
// same effect.
constexpr const char* kTextOnly = "-";

std::string without_position(const std::string& error) {
    auto at = error.rfind(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// Judges one reader result. The ASSERT macros return from this function alone, which is why it
// returns void, and the caller's loop goes on to the next case after a failure.
void expect_outcome(const std::expected<Config, std::string>& got, const std::string& expect,
                    const std::string& label) {
    // The first character decides the branch, so an expected error text must not begin with a
    // brace, and a JSON expectation must not have a space before it.
    if (expect.starts_with("{")) {
        // Stops here on a refusal, because the dereference below needs a held value.
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
        json::object written = config_to_json(*got);
        json::value wanted = json::parse(expect);
        // Walks the wanted keys, not the written ones. A field the case leaves out is not
        // compared, so `{"server_port":1}` says nothing about the other 39.
        for (const auto& [key, want] : wanted.as_object()) {
            // Has to stop the function when the key is absent, since at() would throw on the next
            // line.
            ASSERT_TRUE(written.contains(key)) << label << ": " << key;
            // Comparing serialized text makes the member order inside nested objects count: a rule
            // must be expected as type, value, action and then network or port, the order in which
            // the writer puts them. The order of the top-level keys does not matter.
            EXPECT_EQ(json::serialize(written.at(key)), json::serialize(want)) << label << ": " << key;
        }
    } else {
        ASSERT_FALSE(got.has_value()) << label << ": accepted, wanted " << expect;
        EXPECT_EQ(got.error(), expect) << label;
    }
}

// Wraps bottom in levels pairs of array and object, so two levels around null give
// `[{"k":[{"k":null}]}]`. Each level puts 6 bytes in front and 2 behind, and the syntax error case
// below uses that 6 to work out its column. With 100000 levels the reader meets 200000 nested
// containers, which would exhaust the stack of a reader that calls itself for each one.
std::string deep(int levels, const std::string& bottom) {
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += "[{\"k\":";
    s += bottom;
    for (int i = 0; i < levels; ++i)
        s += "}]";
    return s;
}

// A record in positional form with a value for each of the 40 fields, so its order is the field
// order of Config. A field that is added, removed or moved must be changed here too, along with
// the counts in the cases and in the round-trip test. Element 8 is the port, 443, and the last
// three are the DNS, extra rule and subscription rule lists.
const std::string kFull40 =
    R"(["proxy",1,2,-3,1400,"anytls","h",443,"1.2.3.4","psk","ak",7,8,"sni",9,true,"auto","rt",10,"mp","/p",)"
    R"("root","pw",2,[{"port":5}],"ep","ak2","tls","csni","/ws",true,false,"rule","gs","gi","fi","dd",)"
    R"(["1.1.1.1:53"],[["domain","a.com","proxy"]],[]])";

// Opens an object whose key "deep" is unknown to Config; the case adds the value and the closing
// brace. It is 24 bytes long, so with 100000 levels around `tru` the literal fills columns 600025
// to 600027 and the error points at 600028, the byte after it.
const std::string kDeepPrefix = R"({"server_port":1,"deep":)";

// Columns count bytes from 1, and a type or range error points at the last byte of the offending
// value: in `{"server_port":"443"}` the string fills columns 16 to 20, so the error says 20. A
// duplicate key is reported at the closing quote of its second occurrence, before its value is
// read, which is why a malformed second value does not change the message. A missing field is
// reported at the closing brace. Column 0 appears for empty text, where no byte has been consumed.
std::vector<Case> cases() {
    // A length error for a record given as an array names the zero-based index of the first absent
    // element that has no default. Both `[]` and a seven-element record therefore say 7, the index
    // of server_port. For a rule, `[]` says 0 because type is required, while `["a"]` says 2,
    // since value at index 1 has a default and action does not. With too many elements the text
    // reader stops at the first extra one and the value reader reports the full count, so those
    // rows need a separate value_expect.
    return {
        // Shapes, defaults and the alias.
        {"smallest record", R"({"server_port":443})",
         R"({"server_port":443,"mode":"","type":"","proxy_port":7890,"socks_port":7891,"tun_mtu":1350})"},
        {"empty object", "{}", "missing field `server_port` at line 1 column 2"},
        {"positional with 8 elements", R"(["proxy",1,2,-3,1400,"t","s",443])",
         R"({"mode":"proxy","proxy_port":1,"socks_port":2,"tun_fd":-3,"tun_mtu":1400,"server_port":443,"node_id":0})"},
        {"positional with 7 elements", R"(["",1,2,3,4,"",""])",
         "invalid length 7, expected struct Config with 40 elements at line 1 column 18"},
        {"empty array", "[]", "invalid length 7, expected struct Config with 40 elements at line 1 column 2"},
        {"positional with 40 elements", kFull40,
         R"({"ovra_v2_ws_path":"/ws","subscription_rules":[],"anytls_entry_candidates":)"
         R"([{"kind":"","name":"","server":"","server_ip":"","port":5}],"ovra_v2_speed_observation":false})"},
        {"positional with 41 elements", kFull40.substr(0, kFull40.size() - 1) + ",0]",
         "trailing characters at line 1 column " + std::to_string(kFull40.size() + 1),
         "invalid length 41, expected fewer elements in array"},
        {"whole record null", "null", "invalid type: null, expected struct Config at line 1 column 4"},
        {"whole record string", R"("x")",
         R"(invalid type: string "x", expected struct Config at line 1 column 3)"},
        {"alias alone", R"({"server_port":1,"entry_candidates":[{"name":"n"}]})",
         R"({"anytls_entry_candidates":[{"kind":"","name":"n","server":"","server_ip":"","port":0}]})"},
        {"alias and key together", R"({"server_port":1,"entry_candidates":[],"anytls_entry_candidates":[]})",
         "duplicate field `anytls_entry_candidates` at line 1 column 64"},
        {"escaped key matches", R"({"server_p\u006frt":5})", R"({"server_port":5})"},
        {"near-miss keys are unknown", R"({"server_port":1,"Mode":"proxy"," mode":"proxy","mode ":1})",
         R"({"mode":""})"},
        {"line and column on later lines", "{\n  \"server_port\": 1,\n  \"mode\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 11"},

        // Types and ranges.
        {"null for a defaulted integer", R"({"server_port":1,"node_id":null})",
         "invalid type: null, expected u16 at line 1 column 31"},
        {"quoted port", R"({"server_port":"443"})",
         R"(invalid type: string "443", expected u16 at line 1 column 20)"},
        {"port with fraction", R"({"server_port":443.0})",
         "invalid type: floating point `443.0`, expected u16 at line 1 column 20"},
        {"port with exponent", R"({"server_port":1.5e3})",
         "invalid type: floating point `1500.0`, expected u16 at line 1 column 20"},
        {"integer beyond 64 bits", R"({"server_port":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 35"},
        {"port above range", R"({"server_port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 20"},
        {"negative port", R"({"server_port":-1})",
         "invalid value: integer `-1`, expected u16 at line 1 column 17"},
        {"minus zero is zero", R"({"server_port":-0})", R"({"server_port":0})"},
        {"i32 and u32 limits", R"({"server_port":1,"tun_fd":-1,"auth_id":4294967295})",
         R"({"tun_fd":-1,"auth_id":4294967295})"},
        {"i32 above range", R"({"server_port":1,"tun_fd":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 36"},
        {"u32 below range", R"({"server_port":1,"auth_id":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 29"},
        {"number for a boolean", R"({"server_port":1,"iplc_mode":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        {"quoted boolean", R"({"server_port":1,"iplc_mode":"true"})",
         R"(invalid type: string "true", expected a boolean at line 1 column 35)"},
        {"null list", R"({"server_port":1,"extra_rules":null})",
         "invalid type: null, expected a sequence at line 1 column 35"},
        {"first fault in text order or key order", R"({"node_id":"x","mode":5,"server_port":1})",
         R"(invalid type: string "x", expected u16 at line 1 column 14)",
         "invalid type: integer `5`, expected a string"},

        // Secret values are never quoted.
        {"secret as integer", R"({"server_port":1,"password":123})",
         "invalid type: integer, expected a string at line 1 column 31"},
        {"secret as boolean", R"({"server_port":1,"ovra_v2_edge_psk":false})",
         "invalid type: boolean, expected a string at line 1 column 41"},
        {"secret by position", R"(["",1,2,3,4,"","",1,"",5])",
         "invalid type: integer, expected a string at line 1 column 24"},
        {"other texts still quote", R"({"server_port":1,"sni":123})",
         "invalid type: integer `123`, expected a string at line 1 column 26"},

        // Repeated keys: refused in text, merged (last wins) by the parsed value.
        {"mode twice", R"({"server_port":1,"mode":"a","mode":"b"})",
         "duplicate field `mode` at line 1 column 34", R"({"mode":"b"})"},
        {"mode twice, second malformed", R"({"mode":"a","mode":nul)",
         "duplicate field `mode` at line 1 column 18", kTextOnly},
        {"rule port twice",
         R"({"server_port":1,"extra_rules":[{"type":"a","action":"b","port":1,"port":2}]})",
         "duplicate field `port` at line 1 column 72",
         R"({"extra_rules":[{"type":"a","value":"","action":"b","port":2}]})"},

        // Unknown keys.
        {"unknown nested value", R"({"server_port":1,"x":{"a":[1,{"b":[true,null,"s",-2.5e-3]}],"c":{}}})",
         R"({"server_port":1})"},
        {"unknown value nested very deep", kDeepPrefix + deep(100000, "null") + "}", R"({"server_port":1})",
         kTextOnly},
        {"syntax error deep in an unknown value", kDeepPrefix + deep(100000, "tru") + "}",
         "expected ident at line 1 column " + std::to_string(kDeepPrefix.size() + 100000 * 6 + 4), kTextOnly},
        // A fault inside a skipped value reads as the same fault in a read one.
        {"trailing comma inside an unknown list", R"({"server_port":1,"x":[1,]})",
         "trailing comma at line 1 column 25", kTextOnly},
        {"trailing comma inside an unknown object", R"({"server_port":1,"x":{"a":1,}})",
         "trailing comma at line 1 column 29", kTextOnly},
        {"lone surrogate inside an unknown value", R"({"server_port":1,"x":["\uDC00"]})",
         "lone leading surrogate in hex escape at line 1 column 29", kTextOnly},
        {"number out of range inside an unknown value", R"({"server_port":1,"x":{"y":1e400}})",
         "number out of range at line 1 column 31", kTextOnly},
        {"cut fraction inside an unknown value", R"({"server_port":1,"x":1.)",
         "EOF while parsing a value at line 1 column 23", kTextOnly},

        // Rules, candidates and DNS lists.
        {"rule without value, any action text",
         R"({"server_port":1,"extra_rules":[{"type":"x","action":"DIRECT","network":null,"port":null}]})",
         R"({"extra_rules":[{"type":"x","value":"","action":"DIRECT"}]})"},
        {"rule without action", R"({"server_port":1,"extra_rules":[{"type":"a"}]})",
         "missing field `action` at line 1 column 44"},
        {"rule quoted port", R"({"server_port":1,"extra_rules":[{"type":"a","action":"b","port":"80"}]})",
         R"(invalid type: string "80", expected u16 at line 1 column 68)"},
        {"rule with unknown nested key",
         R"({"server_port":1,"subscription_rules":[{"type":"a","x":{"y":[1,{"z":[]}]},"action":"b","network":"tcp","port":53}]})",
         R"({"subscription_rules":[{"type":"a","value":"","action":"b","network":"tcp","port":53}]})"},
        {"rule as array of three", R"({"server_port":1,"extra_rules":[["domain","a.com","proxy"]]})",
         R"({"extra_rules":[{"type":"domain","value":"a.com","action":"proxy"}]})"},
        {"rule as empty array", R"({"server_port":1,"extra_rules":[[]]})",
         "invalid length 0, expected struct RuleDef with 5 elements at line 1 column 34"},
        {"rule as array of one", R"({"server_port":1,"extra_rules":[["a"]]})",
         "invalid length 2, expected struct RuleDef with 5 elements at line 1 column 37"},
        {"rule as array of six", R"({"server_port":1,"extra_rules":[["a","","b",null,null,1]]})",
         "trailing characters at line 1 column 55", "invalid length 6, expected fewer elements in array"},
        {"rule as string", R"({"server_port":1,"extra_rules":["x"]})",
         R"(invalid type: string "x", expected struct RuleDef at line 1 column 35)"},
        {"empty candidate", R"({"server_port":1,"entry_candidates":[{}]})",
         R"({"anytls_entry_candidates":[{"kind":"","name":"","server":"","server_ip":"","port":0}]})"},
        {"candidate port null", R"({"server_port":1,"entry_candidates":[{"port":null}]})",
         "invalid type: null, expected u16 at line 1 column 49"},
        {"candidate port above range", R"({"server_port":1,"anytls_entry_candidates":[{"port":65536}]})",
         "invalid value: integer `65536`, expected u16 at line 1 column 57"},
        {"dns fallback number", R"({"server_port":1,"system_dns_fallback":[53]})",
         "invalid type: integer `53`, expected a string at line 1 column 42"},
        {"dns fallback empty text", R"({"server_port":1,"system_dns_fallback":["",""]})",
         R"({"system_dns_fallback":["",""]})"},

        // Malformed text.
        {"empty text", "", "EOF while parsing a value at line 1 column 0", kTextOnly},
        {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1", kTextOnly},
        {"byte-order mark", "\xEF\xBB\xBF{\"server_port\":1}", "expected value at line 1 column 1",
         kTextOnly},
        {"text after the record", R"({"server_port":1} x)", "trailing characters at line 1 column 19",
         kTextOnly},
        {"trailing comma", R"({"server_port":1,})", "trailing comma at line 1 column 18", kTextOnly},
        {"trailing comma in a list", R"({"server_port":1,"system_dns_fallback":["a",]})",
         "trailing comma at line 1 column 45", kTextOnly},
        {"missing colon", R"({"server_port" 1})", "expected `:` at line 1 column 16", kTextOnly},
        {"missing comma", R"({"server_port":1 "mode":""})", "expected `,` or `}` at line 1 column 18",
         kTextOnly},
        {"missing list comma", R"(["a" 1])", "expected `,` or `]` at line 1 column 6", kTextOnly},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2", kTextOnly},
        {"misspelt literal", R"({"server_port":tru})", "expected ident at line 1 column 19", kTextOnly},
        {"leading zero", R"({"server_port":01})", "invalid number at line 1 column 17", kTextOnly},
        {"number out of range", R"({"server_port":1e400})", "number out of range at line 1 column 20",
         kTextOnly},
        {"control character", "{\"mode\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11", kTextOnly},
        {"invalid escape", R"({"mode":"\q"})", "invalid escape at line 1 column 11", kTextOnly},
        {"unpaired leading surrogate", R"({"mode":"\uD800x"})",
         "unexpected end of hex escape at line 1 column 16", kTextOnly},
        {"lone trailing surrogate", R"({"mode":"\uDC00"})",
         "lone leading surrogate in hex escape at line 1 column 15", kTextOnly},
        {"unterminated object", R"({"server_port":1)", "EOF while parsing an object at line 1 column 16",
         kTextOnly},
        {"unterminated string", R"({"mode":"abc)", "EOF while parsing a string at line 1 column 12",
         kTextOnly},
        {"unterminated list", R"(["a")", "EOF while parsing a list at line 1 column 4", kTextOnly},
    };
}

// Both readers get the same input from each row. A new row needs the position in its text
// expectation, and a value expectation of its own only where the two outcomes differ by more than
// that position.
TEST(ConfigReaders, TextAndParsedValueAgree) {
    for (const Case& c : cases()) {
        expect_outcome(read_config_text(c.input), c.text_expect, "text: " + c.what);
        // Must come before json::parse, which throws on malformed text and on nesting beyond its
        // depth limit; the exception would end the test and leave the later rows unchecked.
        if (c.value_expect == kTextOnly) continue;
        json::value parsed = json::parse(c.input);
        std::string expect = c.value_expect.empty() ? without_position(c.text_expect) : c.value_expect;
        expect_outcome(read_config_value(parsed), expect, "value: " + c.what);
    }
}

// Ties the defaults used by the readers to those of the Config struct, then checks that writing
// and reading are inverse for a record with 40 given fields.
TEST(ConfigReaders, AbsentKeysTakeDefaultsAndWriterRoundTrips) {
    auto smallest = read_config_text(R"({"server_port":443})");
    ASSERT_TRUE(smallest);
    // Built from the member initializers, so a default changed in the struct but not in the
    // reader, or the other way round, makes the comparison fail.
    Config want;
    want.server_port = 443;
    EXPECT_EQ(*smallest, want);
    // The mode is absent from the input and stays empty in the Config; the helper is what turns
    // empty into "tun".
    EXPECT_EQ(effective_mode(*smallest), "tun");

    auto full = read_config_text(kFull40);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(effective_mode(*full), "proxy");
    // The rule is given as a three-element array, which leaves the two trailing optional fields
    // without a value instead of making the rule invalid.
    EXPECT_EQ(full->extra_rules,
              (std::vector<RuleDef>{{"domain", "a.com", "proxy", std::nullopt, std::nullopt}}));
    json::object written = config_to_json(*full);
    // Catches a field the writer forgets, which the comparison below could miss if that field
    // happened to hold its default.
    EXPECT_EQ(written.size(), 40u);
    // Reads the written object directly, while the step after it goes through serialized text, so
    // a fault in the writer and one in a single reader can be told apart.
    auto from_value = visit_config(written);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *full);
    auto from_text = read_config_text(json::serialize(written));
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, *full);
}

// Calls the list readers without a surrounding Config. The first rule is an array of four, leaving
// the port unset; the second is an object with its keys out of field order and no value, which
// becomes an empty string.
TEST(ConfigReaders, ListReadersTakeBothRecordForms) {
    const std::string list =
        R"([["ip","10.0.0.0/8","direct","udp"],{"port":53,"action":"reject","type":"dst"}])";
    const std::vector<RuleDef> want{{"ip", "10.0.0.0/8", "direct", "udp", std::nullopt},
                                    {"dst", "", "reject", std::nullopt, 53}};
    // The overloads are chosen by argument: a JsonTextReader selects the text form, a json::value
    // the parsed form.
    JsonTextReader reader(list);
    auto from_text = read_ruledef_list(reader);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, want);
    auto from_value = read_ruledef_list(json::parse(list));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, want);

    // The position is kept when a list is read on its own and counts from the start of the list
    // text: the quoted port fills columns 36 to 40.
    JsonTextReader candidates(R"([{"kind":"tls","server":"a","port":"443"}])");
    EXPECT_EQ(read_entry_candidate_list(candidates).error(),
              R"(invalid type: string "443", expected u16 at line 1 column 40)");
    EXPECT_EQ(read_entry_candidate_list(json::parse("[null]")).error(),
              "invalid type: null, expected struct EntryCandidate");
    // An object where a list belongs is called a map in the message.
    EXPECT_EQ(read_string_list(json::parse(R"({"a":1})")).error(), "invalid type: map, expected a sequence");
    // An empty entry stays in the list as an element; the reader neither drops nor refuses it.
    auto dns = read_string_list(json::parse(R"(["1.1.1.1:53",""])"));
    ASSERT_TRUE(dns);
    EXPECT_EQ(*dns, (std::vector<std::string>{"1.1.1.1:53", ""}));
}

// Covers the accepted spellings of a 32-byte key, then refusals with a fixed message, then
// refusals where any message will do.
TEST(DecodeHex32, TableOfTexts) {
    // Byte i has the value i, written as 64 digits, so the expected array can be filled by a loop
    // and a misplaced byte shows at once.
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string upper = lower;
    // The cast to unsigned char keeps the argument in the range std::toupper accepts; the digits 0
    // to 9 pass unchanged.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string mixed = lower;
    // Index 21 is the second digit of byte 10, so the pair "0a" becomes "0A" while the other
    // letters stay lower case.
    mixed[21] = 'A';
    std::array<std::uint8_t, 32> bytes{};
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);

    for (const auto& text : {lower, upper, mixed}) {
        auto key = decode_hex32(text);
        ASSERT_TRUE(key) << text << ": " << key.error();
        EXPECT_EQ(*key, bytes) << text;
    }
    // The decoder works on pieces of two characters and lets a plus sign stand before a digit:
    // "+a" decodes to 0x0a. The length is still 64, so the count check passes. A minus sign is
    // refused, as the table below shows.
    auto plus = decode_hex32("+a" + lower.substr(2));
    ASSERT_TRUE(plus);
    EXPECT_EQ((*plus)[0], 0x0a);

    const std::string bad_digit = "invalid digit found in string";
    struct Bad {
        std::string text;
        std::string error;
    };
    // The counts in the messages are bytes, not digits: 62 characters give 31 and 66 give 33. Rows
    // about a bad digit otherwise keep the length at 64, so the digit is the sole cause of the
    // refusal.
    const std::vector<Bad> refused{
        {lower.substr(0, 62), "expected 32 bytes, got 31"},
        {lower + "ab", "expected 32 bytes, got 33"},
        {"", "expected 32 bytes, got 0"},
        {lower.substr(0, 63) + "g", bad_digit},
        {"0x" + lower.substr(2), bad_digit},
        {" " + lower.substr(1), bad_digit},
        {lower.substr(0, 63) + " ", bad_digit},
        {"-1" + lower.substr(2), bad_digit},
        // A bad digit is reported before the wrong count.
        {"zz", bad_digit},
    };
    for (const auto& b : refused) {
        auto key = decode_hex32(b.text);
        ASSERT_FALSE(key) << b.text;
        EXPECT_EQ(key.error(), b.error) << b.text;
    }
    // Odd length, and a two-byte character straddling a piece boundary: refused with some text.
    for (const std::string& text : {lower.substr(0, 63), "a\xC3\xA9" + lower.substr(0, 61)}) {
        // The second text is exactly 64 bytes long. Its two-byte character sits at offsets 1 and
        // 2, across the first two pieces, so the decoder has to cope with splitting it.
        auto key = decode_hex32(text);
        ASSERT_FALSE(key) << text;
        EXPECT_FALSE(key.error().empty());
    }
}

// Both helpers match names exactly, including case. "AnyTLS" and the empty text fall back to
// "ovra", and a mode of "Proxy" is treated as "tun", not as "proxy".
TEST(ConfigHelpers, NodeKindAndMode) {
    EXPECT_EQ(normalize_node_kind("ovra_v2"), "ovra_v2");
    EXPECT_EQ(normalize_node_kind("morph"), "morph");
    EXPECT_EQ(normalize_node_kind("anytls"), "anytls");
    EXPECT_EQ(normalize_node_kind("AnyTLS"), "ovra");
    EXPECT_EQ(normalize_node_kind(""), "ovra");
    Config c;
    c.mode = "Proxy";
    EXPECT_EQ(effective_mode(c), "tun");
    c.mode = "proxy";
    EXPECT_EQ(effective_mode(c), "proxy");
}

}  // namespace
