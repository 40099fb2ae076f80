#include "platform/windows_args.hpp"

#include <algorithm>
#include <iterator>

namespace platform {
namespace {

template <class Char>
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> text) {
    using String = std::basic_string<Char>;
    constexpr Char kQuote = '"', kBackslash = '\\', kSpace = ' ', kTab = '\t';
    const auto is_blank = [](Char c) { return c == kSpace || c == kTab; };

    std::vector<String> args;
    std::size_t i = 0;
    const std::size_t n = text.size();

    // The program path: no escapes, a quote only toggles.
    String cur;
    bool in_quotes = false;
    for (; i < n; ++i) {
        const Char c = text[i];
        if (c == kQuote) {
            in_quotes = !in_quotes;
        } else if (is_blank(c) && !in_quotes) {
            break;
        } else {
            cur.push_back(c);
        }
    }
    args.push_back(std::move(cur));
    cur.clear();
    while (i < n && is_blank(text[i]))
        ++i;

    in_quotes = false;
    while (i < n) {
        const Char c = text[i];
        if (is_blank(c) && !in_quotes) {
            args.push_back(std::move(cur));
            cur.clear();
            while (i < n && is_blank(text[i]))
                ++i;
        } else if (c == kBackslash) {
            std::size_t count = 0;
            while (i < n && text[i] == kBackslash) {
                ++count;
                ++i;
            }
            if (i < n && text[i] == kQuote) {
                cur.append(count / 2, kBackslash);
                if (count % 2 == 1) {
                    cur.push_back(kQuote);
                    ++i;
                }
                // An even count leaves the quote for the next turn, where it toggles quoting.
            } else {
                cur.append(count, kBackslash);
            }
        } else if (c == kQuote && in_quotes) {
            ++i;
            if (i == n) break;  // still in quotes: the (possibly empty) argument is kept below
            if (text[i] == kQuote) {
                cur.push_back(kQuote);
                ++i;
            } else {
                in_quotes = false;
            }
        } else if (c == kQuote) {
            in_quotes = true;
            ++i;
        } else {
            cur.push_back(c);
            ++i;
        }
    }
    if (!cur.empty() || in_quotes) args.push_back(std::move(cur));
    return args;
}

bool needs_quotes(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

std::string quote_program_path(std::string_view path) {
    std::string out;
    std::copy_if(path.begin(), path.end(), std::back_inserter(out), [](char c) { return c != '"'; });
    if (out.empty() || out.find_first_of(" \t") != std::string::npos) out = "\"" + out + "\"";
    return out;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view text) {
    return split(text);
}
std::vector<std::string> split_command_line(std::string_view text) {
    return split(text);
}

std::string quote_windows_argument(std::string_view text) {
    if (!needs_quotes(text)) return std::string(text);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string join_argv_windows(std::span<const std::string> argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            line = quote_program_path(argv[0]);
        } else {
            line.push_back(' ');
            line += quote_windows_argument(argv[i]);
        }
    }
    return line;
}

}  // namespace platform
