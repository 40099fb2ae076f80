/*
 * Holds the small stateless helpers with which the command forms build their answers and compare
 * words.
 */
#include "app_forms.hpp"

#include <algorithm>
#include <cctype>

#include "output_bytes.hpp"

namespace platform {

CommandOutput form_output(int exit_code, std::string_view out, std::string_view err) {
    CommandOutput r;
    r.exit_code = exit_code;
    r.out = bytes_of(out);
    r.err = bytes_of(err);
    return r;
}

// Joins the arguments with single spaces and no quoting, so an argument that contains a space
// looks like two in the message.
CommandOutput unknown_form(std::string_view program, const FormArgs& args) {
    std::string line(program);
    for (const auto& a : args)
        line += " " + a;
    return form_output(1, {}, "unknown command form: " + line + "\n");
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast comes first because tolower is undefined for negative values other than
               // EOF, which a signed char can hold.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace platform
