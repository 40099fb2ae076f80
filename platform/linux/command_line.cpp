/*
 * Splits a command line in one pass over a shared index: first the program path, where backslashes
 * are ordinary characters, then the arguments, where a backslash run before a quote has a meaning
 * of its own.
 */
#include "command_line.hpp"

namespace platform {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();

    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && is_blank(c)) break;
        program.push_back(c);
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < n && is_blank(line[i]))
            ++i;
        if (i >= n) break;
        std::string arg;
        quoted = false;
        while (i < n) {
            std::size_t slashes = 0;
            while (i < n && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < n && line[i] == '"') {
                // Each pair of backslashes before a quote gives one; an odd one left over makes
                // the quote literal. Three and a quote give one backslash and a quote character,
                // while two and a quote give one backslash and toggle quoting.
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // Two quotes inside quotes: one literal quote, and quoting goes on.
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            // Backslashes not followed by a quote stay as they are; adding them before the end
            // test keeps trailing ones.
            arg.append(slashes, '\\');
            if (i >= n || (!quoted && is_blank(line[i]))) break;
            arg.push_back(line[i]);
            ++i;
        }
        // Added even when empty, so that "" yields an empty argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace platform
