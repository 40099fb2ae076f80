/*
 * Decides where one HTTP/1 head ends, checks and parses it, derives the host:port text it is meant
 * for, and walks a client's byte stream one request after another. Everything rests on
 * find_head_end: parse_http_head calls it first and then relies on the blank line it found, and
 * feed calls it before accept_head parses. accept_head picks the state in which feed counts off
 * the body, and the end of the body leads back to the next head or to raw bytes. Input comes in
 * arbitrary pieces, so partial heads, partial chunk lines and remaining counts live in members
 * between calls.
 */
#include "tessel/relay/http_request.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/utf8_lossy.hpp"

namespace tessel {

namespace {

// Bounds what line_ can grow to across pieces, for chunk-size lines and single trailer lines
// alike.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailer = kMaxRequestHead;

// A view of the same memory, not a copy, so it lasts no longer than the bytes behind it.
std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Folds only ASCII letters, whatever the locale. parse_chunk_size uses it for hex digits too.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One line without its LF and the CR before it.
std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Needs exactly two spaces, so an empty part or a third space fails. `method` and `uri` are views
// into `line` and may already be set when the result is false.
bool valid_request_line(std::string_view line, std::string_view& method, std::string_view& uri) {
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    method = line.substr(0, sp1);
    uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || uri.empty()) return false;
    // The cast matters where char is signed: without it a byte from 0x80 up would be negative and
    // be refused as a control character.
    if (std::any_of(uri.begin(), uri.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    // The size test comes first, which keeps the indexes 5 to 7 in range.
    return version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
           version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// "5", or a list of equal values "5, 5".
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    // Holds the value of the items read so far. For "5, 5" the first pass stores 5 and cuts the
    // text to " 5", and the second finds an equal 5 and returns it; "5, 6" gives nullopt.
    std::optional<std::uint64_t> result;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        // Eighteen decimal digits stay below 10^18, so the sum below cannot overflow 64 bits. An
        // empty item, as in "5,", is refused here as well.
        if (item.empty() || item.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (result && *result != v) return std::nullopt;
        result = v;
        if (comma == std::string_view::npos) return result;
        value.remove_prefix(comma + 1);
    }
}

// The last transfer coding of a list such as "gzip, chunked".
std::string_view last_coding(std::string_view value) {
    const auto comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    last = trim_blanks(last);
    return last.substr(0, last.find(';'));
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    // Drops chunk extensions: "1a;name=x" becomes "1a", which the loop turns into 1 * 16 + 10 =
    // 26.
    line = line.substr(0, line.find(';'));
    line = trim_blanks(line);
    // Fifteen hex digits take at most 60 bits, so `v` cannot overflow. Leading zeros count towards
    // the limit.
    if (line.empty() || line.size() > 15) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : line) {
        const char l = lower(c);
        unsigned digit = 0;
        if (l >= '0' && l <= '9')
            digit = static_cast<unsigned>(l - '0');
        else if (l >= 'a' && l <= 'f')
            digit = static_cast<unsigned>(l - 'a' + 10);
        else
            return std::nullopt;
        v = v * 16 + digit;
    }
    return v;
}

}  // namespace

std::string_view head_problem_text(HeadProblem problem) {
    switch (problem) {
        case HeadProblem::Incomplete:
            return "incomplete request head";
        case HeadProblem::TooLarge:
            return "request head too large";
        case HeadProblem::BadRequestLine:
            return "bad request line";
        case HeadProblem::BadHeader:
            return "bad header line";
        case HeadProblem::BadFraming:
            return "bad body framing";
    }
    return "bad request";
}

// Walks line by line and returns the offset just past the blank line that follows at least one
// non-empty line. For "\r\nGET / HTTP/1.1\r\n\r\n" the lines end at 2, 18 and 20: the first blank
// line is skipped because seen_line is still false, and the result is 20.
std::expected<std::size_t, HeadProblem> find_head_end(ByteView bytes) {
    const std::string_view text = as_text(bytes.first(std::min(bytes.size(), kMaxRequestHead)));
    bool seen_line = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lf = text.find('\n', at);
        if (lf == std::string_view::npos) break;
        const bool empty = strip_cr(text.substr(at, lf - at)).empty();
        at = lf + 1;
        if (!empty)
            seen_line = true;
        else if (seen_line)
            return at;
    }
    // The search saw only the first kMaxRequestHead bytes, so once that many are there, reading
    // more cannot help.
    return std::unexpected(bytes.size() >= kMaxRequestHead ? HeadProblem::TooLarge : HeadProblem::Incomplete);
}

std::expected<HttpHead, HeadProblem> parse_http_head(ByteView bytes) {
    const auto end = find_head_end(bytes);
    if (!end) return std::unexpected(end.error());
    HttpHead head;
    head.size = *end;
    std::string_view text = as_text(bytes.first(*end));

    // Relies on `text` still holding an LF. That is so because find_head_end cut it right after
    // the closing blank line, and the loops below stop at that line.
    auto next_line = [&text]() {
        const auto lf = text.find('\n');
        const std::string_view line = strip_cr(text.substr(0, lf));
        text.remove_prefix(lf + 1);
        return line;
    };
    std::string_view line;
    // Skips the blank lines that find_head_end allowed before the request line. It ends because
    // that function has seen a non-empty line.
    do {
        line = next_line();
    } while (line.empty());

    std::string_view method, uri;
    if (!valid_request_line(line, method, uri)) return std::unexpected(HeadProblem::BadRequestLine);
    head.method = method;
    head.uri = utf8_lossy(uri);

    std::optional<std::uint64_t> content_length;
    bool has_length = false;
    bool has_coding = false;
    std::string coding;
    bool upgrade = false;
    while (!(line = next_line()).empty()) {
        // A leading blank marks a folded continuation of the field before it, which is refused,
        // not joined.
        if (line.front() == ' ' || line.front() == '\t') return std::unexpected(HeadProblem::BadHeader);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(HeadProblem::BadHeader);
        const std::string_view name = line.substr(0, colon);
        // A blank between name and colon, as in "Host : a", fails here, since a space is no token
        // character.
        if (!is_token(name)) return std::unexpected(HeadProblem::BadHeader);
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (iequals(name, "host")) {
            // Two Host fields could send the proxy and the server to different places.
            if (head.host) return std::unexpected(HeadProblem::BadHeader);
            head.host = utf8_lossy(value);
        } else if (iequals(name, "content-length")) {
            const auto v = parse_content_length(value);
            // Repeated fields follow the same rule as a list inside one field: equal values pass,
            // different ones fail.
            if (!v || (content_length && *content_length != *v))
                return std::unexpected(HeadProblem::BadFraming);
            content_length = v;
            has_length = true;
        } else if (iequals(name, "transfer-encoding")) {
            // Repeated fields are joined into one list, so "gzip" followed by "chunked" is judged
            // as "gzip,chunked". The flag, not the text, records that a field was there, so an
            // empty value still has to pass the coding check below.
            if (has_coding) coding += ",";
            coding.append(value);
            has_coding = true;
        } else if (iequals(name, "upgrade")) {
            upgrade = true;
        }
    }

    // The body kind stays None for CONNECT, whatever length or coding the head named, as the bytes
    // after it belong to the tunnel.
    if (head.is_connect()) {
        head.leaves_http = true;
        return head;
    }
    if (has_coding) {
        // A length and a coding together is how requests are smuggled past a proxy.
        if (has_length || !iequals(last_coding(coding), "chunked"))
            return std::unexpected(HeadProblem::BadFraming);
        head.body.kind = BodyFraming::Kind::Chunked;
    } else if (has_length && *content_length > 0) {
        head.body.kind = BodyFraming::Kind::Length;
        head.body.length = *content_length;
    }
    head.leaves_http = upgrade;
    return head;
}

// "[::1]" with port 80 gives "[::1]:80", and "a.test" gives "a.test:80". A text that already has a
// port is returned as it is.
std::string target_with_default_port(std::string_view host, std::uint16_t port) {
    if (host.starts_with('[')) {
        if (host.find("]:") != std::string_view::npos) return std::string(host);
        if (host.ends_with(']')) return fmt::format("{}:{}", host, port);
        return std::string(host);
    }
    if (host.find(':') != std::string_view::npos) return std::string(host);
    return fmt::format("{}:{}", host, port);
}

std::optional<std::string> request_target(const HttpHead& head) {
    if (head.is_connect()) return target_with_default_port(head.uri, 443);
    if (!head.host || head.host->empty()) return std::nullopt;
    return target_with_default_port(*head.host, 80);
}

HttpRequestFramer::HttpRequestFramer(std::string target) : target_(std::move(target)) {}

Bytes HttpRequestFramer::take_rest() {
    // Empties rest_ but leaves stopped_ set, so a later feed collects into rest_ again.
    return std::exchange(rest_, {});
}

// Compares target texts byte for byte after the default port is added: Host "a.test" matches a
// target_ of "a.test:80". False covers a parse error, a CONNECT and another target alike, and
// leaves the framing state untouched, so feed can keep the whole head for the caller.
bool HttpRequestFramer::accept_head(ByteView bytes) {
    const auto head = parse_http_head(bytes);
    if (!head || head->is_connect()) return false;
    const auto target = request_target(*head);
    if (!target || *target != target_) return false;
    switch (head->body.kind) {
        case BodyFraming::Kind::None:
            state_ = head->leaves_http ? State::Raw : State::Head;
            break;
        case BodyFraming::Kind::Length:
            state_ = State::Body;
            remaining_ = head->body.length;
            break;
        case BodyFraming::Kind::Chunked:
            state_ = State::ChunkSize;
            line_.clear();
            break;
    }
    // Read by body_done once a body is over; without a body the switch has already chosen Raw.
    after_body_raw_ = head->leaves_http;
    return true;
}

HttpRequestFramer::Step HttpRequestFramer::feed(ByteView in, std::vector<ByteView>& forward) {
    forward.clear();
    // Ends the life of the view into pending_ that the call before handed out.
    pending_.clear();
    if (stopped_) {
        // Input after the stop is appended, so take_rest returns the bytes without a gap.
        rest_.insert(rest_.end(), in.begin(), in.end());
        return Step::Stop;
    }
    std::size_t p = 0;    // next byte of `in` to look at
    std::size_t run = 0;  // start of the bytes of `in` not yet handed to `forward`
    // Turns all bytes since `run` into one view. States only advance `p`, so a body, its chunk
    // lines and the next accepted head can leave as a single segment.
    const auto flush = [&](std::size_t upto) {
        if (upto > run) forward.push_back(in.subspan(run, upto - run));
        run = upto;
    };
    const auto stop = [&](Bytes rest) {
        stopped_ = true;
        rest_ = std::move(rest);
        return Step::Stop;
    };
    const auto body_done = [&] { state_ = after_body_raw_ ? State::Raw : State::Head; };

    while (p < in.size()) {
        switch (state_) {
            case State::Head: {
                if (head_.empty()) {
                    const ByteView view = in.subspan(p);
                    const auto end = find_head_end(view);
                    if (end) {
                        if (!accept_head(view.first(*end))) {
                            // Bytes before this head belong to requests already accepted and still
                            // go out; the head and everything after it go to rest_.
                            flush(p);
                            return stop(Bytes(view.begin(), view.end()));
                        }
                        p += *end;
                        break;
                    }
                    flush(p);
                    if (end.error() == HeadProblem::TooLarge) return stop(Bytes(view.begin(), view.end()));
                    // A partial head is held back, because its target is not known yet. Moving
                    // `run` along with `p` keeps the last flush from sending it.
                    head_.assign(view.begin(), view.end());
                    p = run = in.size();
                    break;
                }
                // A head that began in an earlier piece.
                const std::size_t before = head_.size();
                // Here `p` is 0, since a held head can only come from an earlier call. The whole
                // piece is added, body bytes included, and cut off again once the end is known.
                head_.insert(head_.end(), in.begin() + static_cast<std::ptrdiff_t>(p), in.end());
                const auto end = find_head_end(head_);
                if (!end) {
                    if (end.error() == HeadProblem::TooLarge) return stop(std::exchange(head_, {}));
                    p = run = in.size();
                    break;
                }
                if (!accept_head(ByteView(head_).first(*end))) return stop(std::exchange(head_, {}));
                // With 60 bytes held and 50 new ones, a head of 100 bytes leaves head_ at 60 and
                // moves `p` by 40. The 60 go out from pending_, the 40 as a view of `in` because
                // `run` is still 0, and the last 10 are read in the next state.
                head_.resize(before);
                // Moved out of head_ because a later partial head in the same call may fill head_
                // again while the caller's view must stay valid.
                pending_ = std::exchange(head_, {});
                forward.push_back(pending_);
                p += *end - before;
                break;
            }
            case State::Body: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - p));
                p += take;
                remaining_ -= take;
                if (remaining_ == 0) body_done();
                break;
            }
            case State::ChunkSize:
            case State::Trailer: {
                const auto* start = in.data() + p;
                const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', in.size() - p));
                const std::size_t len = lf ? static_cast<std::size_t>(lf - start) + 1 : in.size() - p;
                // Checked before the append, with the LF counted. Fail returns without a flush, so
                // the unflushed bytes of this piece are not handed on.
                if (line_.size() + len > kMaxChunkLine) return Step::Fail;
                line_.append(reinterpret_cast<const char*>(start), len);
                p += len;
                if (!lf) break;
                const std::string_view line = strip_cr(std::string_view(line_).substr(0, line_.size() - 1));
                if (state_ == State::ChunkSize) {
                    const auto size = parse_chunk_size(line);
                    if (!size) return Step::Fail;
                    // A zero size is the last chunk: no data follows, only trailer lines up to an
                    // empty one.
                    if (*size == 0) {
                        state_ = State::Trailer;
                        trailer_bytes_ = 0;
                    } else {
                        state_ = State::ChunkData;
                        remaining_ = *size;
                    }
                } else {
                    trailer_bytes_ += line_.size();
                    if (trailer_bytes_ > kMaxTrailer) return Step::Fail;
                    if (line.empty()) body_done();
                }
                // Must come after the last use of `line`, which is a view into line_.
                line_.clear();
                break;
            }
            case State::ChunkData: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - p));
                p += take;
                remaining_ -= take;
                if (remaining_ == 0) {
                    state_ = State::ChunkDataEnd;
                    saw_cr_ = false;
                }
                break;
            }
            case State::ChunkDataEnd: {
                // Takes one byte per pass, so CR and LF may come in different pieces. A lone LF is
                // accepted; a second CR or any other byte fails.
                const std::uint8_t c = in[p++];
                if (c == '\r' && !saw_cr_) {
                    saw_cr_ = true;
                } else if (c == '\n') {
                    state_ = State::ChunkSize;
                    line_.clear();
                } else {
                    return Step::Fail;
                }
                break;
            }
            // No state follows this one: the rest of the connection passes through without being
            // looked at.
            case State::Raw:
                p = in.size();
                break;
        }
    }
    flush(p);
    return Step::Forward;
}

}  // namespace tessel
