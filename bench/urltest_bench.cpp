// A URL test through a running tessel's control API, with GET /status polled meanwhile.
//
//   urltest_bench --api HOST:PORT --nodes FILE [--runner batch|stream] [--poll-ms 20]
//                 [--window-ms 6000] [--healthy ok,delay] [--dead blackhole]
//
// FILE is the JSON array of nodes to send. Each tag is "<class>-<n>"; results are counted per
// class. The runner is POST /urltest (one reply with every result) or POST /urltest/stream (one
// NDJSON line per node as its test ends). While it runs, a second thread sends GET /status every
// --poll-ms on a fresh connection each time and times the whole exchange; a poll that cannot
// keep its tick starts as soon as the previous one ends.
//
// Prints markdown rows: the run (duration against the runner's collection window, time to the
// first result, /status latency), one line per node class, and the fairness line: how many
// nodes of the --healthy classes reported a latency within the window while the nodes of the
// --dead classes (which never answer a connect) were tested beside them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "urltest_bench: {}\n", why);
    std::exit(2);
}

// An api_port of 0 and an empty nodes_file mean "not given", and parse refuses them. The window is
// only printed beside the measured duration; nothing here ends the run by it.
struct Options {
    std::string api_host;
    std::uint16_t api_port = 0;
    std::string nodes_file;
    bool stream = false;
    std::chrono::milliseconds poll{20};
    std::chrono::milliseconds window{6000};
    std::vector<std::string> healthy{"ok", "delay"};
    std::vector<std::string> dead{"blackhole"};
};

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        if (!item.empty()) out.emplace_back(item);
        // For the last item comma is npos, and npos + 1 wraps to 0, so without this break nothing
        // would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Accepts decimal digits and nothing else. from_chars reports overflow in ec and stops at the
// first foreign character, so "20ms" leaves end short of the text's end and the program exits.
std::uint64_t number(const std::string& what, std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        die(fmt::format("{}: bad number '{}'", what, text));
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i onto the option's value, so the loop's own ++i then steps past it. A second call
        // for the same option would take the following word.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--api") {
            const auto v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) die("--api wants HOST:PORT");
            o.api_host = v.substr(0, colon);
            o.api_port = static_cast<std::uint16_t>(number(arg, std::string_view(v).substr(colon + 1)));
        } else if (arg == "--nodes") {
            o.nodes_file = value();
        } else if (arg == "--runner") {
            const auto v = value();
            if (v != "batch" && v != "stream") die("--runner is batch or stream");
            o.stream = v == "stream";
        } else if (arg == "--poll-ms") {
            o.poll = std::chrono::milliseconds(number(arg, value()));
        } else if (arg == "--window-ms") {
            o.window = std::chrono::milliseconds(number(arg, value()));
        } else if (arg == "--healthy") {
            o.healthy = split_list(value());
        } else if (arg == "--dead") {
            o.dead = split_list(value());
        } else {
            die("unknown option " + arg);
        }
    }
    if (o.api_port == 0 || o.nodes_file.empty()) die("needs --api and --nodes");
    return o;
}

// Turns the body of a chunked reply into its content as the bytes arrive.
class ChunkDecoder {
  public:
    // Appends what the new bytes complete to `out`.
    void feed(std::string_view bytes, std::string& out) {
        // Input may be cut anywhere, even inside a size line. What cannot be decoded yet stays in
        // pending_ for the next call, and left_ remembers how much of a chunk is still due.
        pending_.append(bytes);
        for (;;) {
            if (left_ == 0) {
                const auto eol = pending_.find("\r\n", at_);
                if (eol == std::string::npos) break;
                const auto size_text = std::string_view(pending_).substr(at_, eol - at_);
                std::size_t size = 0;
                // Sizes are hexadecimal, so "1a" is 26. Parsing stops at the first other
                // character, which skips a chunk extension after ';'.
                std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
                at_ = eol + 2;
                if (size == 0) {
                    done_ = true;
                    break;
                }
                left_ = size + 2;  // the data and its CR LF
            }
            const auto have = pending_.size() - at_;
            if (have == 0) break;
            const auto take = std::min(have, left_);
            // Example: after the size line "5", left_ is 7. If "hello" and the CR arrive, take is
            // 6 and data_left 5, so hello is appended and left_ drops to 1. The later LF finds
            // data_left 0 and is consumed without being appended.
            const auto data_left = left_ > 2 ? left_ - 2 : 0;  // not the trailing CR LF
            out.append(pending_, at_, std::min(take, data_left));
            at_ += take;
            left_ -= take;
        }
        // Consumed bytes are erased once per call, not once per chunk. at_ indexes pending_, so it
        // goes back to 0 with them.
        pending_.erase(0, at_);
        at_ = 0;
    }
    bool done() const { return done_; }

  private:
    std::string pending_;
    std::size_t at_ = 0;
    std::size_t left_ = 0;  // bytes of the current chunk still to come, CR LF included
    bool done_ = false;
};

// ok says that the reply was read to an end, by the last chunk or by the peer closing after the
// head. It says nothing about the status, so callers test both.
struct Reply {
    bool ok = false;
    int status = 0;
    std::string body;
    // When each line of the body was complete, for streamed replies.
    std::vector<Clock::time_point> line_times;
    std::string error;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open. io_limit
// bounds each single send or receive, not the whole exchange; on Linux the send timeout bounds
// connect as well.
int connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds io_limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(io_limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((io_limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only, so a host name fails here just like a refused
    // connection.
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a connection of its own ("Connection: close"), read to its end.
Reply exchange(const Options& o, const std::string& method, const std::string& path, const std::string& body,
               std::chrono::milliseconds io_limit) {
    Reply r;
    const int fd = connect_to(o.api_host, o.api_port, io_limit);
    if (fd < 0) {
        r.error = "connect failed";
        return r;
    }
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", method, path,
                                  o.api_host, o.api_port);
    if (!body.empty() || method == "POST")
        req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    req += "\r\n";
    req += body;
    for (std::size_t sent = 0; sent < req.size();) {
        // send may take only a part, so the loop goes on from sent. MSG_NOSIGNAL makes a write to
        // a closed connection return an error instead of raising SIGPIPE.
        const auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            r.error = "send failed";
            return r;
        }
        sent += static_cast<std::size_t>(n);
    }

    std::string head;
    bool in_body = false, chunked = false;
    ChunkDecoder chunks;
    std::size_t lines_seen = 0;
    char buf[16384];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            r.error = "read timed out";
            break;
        }
        if (n == 0) {
            // Content-Length is not read, so a reply that is not chunked ends only when the server
            // honours "Connection: close".
            r.ok = in_body;
            if (!in_body) r.error = "closed before the reply head";
            break;
        }
        std::string_view got(buf, static_cast<std::size_t>(n));
        // Declared outside the branch because got is made to view it below, and it must live until
        // the body bytes are consumed.
        std::string rest;
        if (!in_body) {
            head.append(got);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            rest = head.substr(end + 4);
            head.resize(end);
            in_body = true;
            // In "HTTP/1.1 200 OK" the first space is at index 8, so the code is the three
            // characters from index 9. Without a space status stays 0.
            const auto sp = head.find(' ');
            if (sp != std::string::npos)
                r.status = static_cast<int>(number("status", head.substr(sp + 1, 3)));
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
            got = rest;
        }
        if (chunked)
            chunks.feed(got, r.body);
        else
            r.body.append(got);
        // One time is taken per read, so lines that arrive together share it. lines_seen keeps the
        // lines of earlier reads from being recorded again.
        const auto now = Clock::now();
        for (auto lines = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
             lines_seen < lines; ++lines_seen)
            r.line_times.push_back(now);
        if (chunked && chunks.done()) {
            r.ok = true;
            break;
        }
    }
    ::close(fd);
    return r;
}

// Filled by the polling thread without a lock; main reads it only after joining that thread.
struct PollStats {
    std::vector<double> ms;
    std::size_t failed = 0;
};

// GET /status on every tick until `stop`.
void poll_status(const Options& o, const std::atomic<bool>& stop, PollStats& out) {
    auto next = Clock::now();
    // stop is looked at only between polls, so a join can wait for a running exchange and the
    // sleep after it.
    while (!stop.load()) {
        const auto t0 = Clock::now();
        const auto r = exchange(o, "GET", "/status", "", 5000ms);
        const auto took = Clock::now() - t0;
        // Only a 200 reply whose body contains the "running" key adds a latency; anything else is
        // counted as failed and stays out of the percentiles.
        if (r.ok && r.status == 200 && r.body.find("\"running\"") != std::string::npos)
            out.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        else
            ++out.failed;
        // Ticks advance by the period, so the exchange time adds no drift. With 20 ms, a 7 ms poll
        // is followed by 13 ms of sleep. A 50 ms poll has missed its tick: next is pulled up to
        // now, and one poll starts at once, with no burst for the missed ones.
        next += o.poll;
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

// Picks a measured value by nearest rank, without interpolating. For 50 values p = 0.99 gives rank
// ceil(49.5) = 50, the largest. No values give NaN, which fixed prints as a dash.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string fixed(double v, int digits = 1) {
    return std::isnan(v) ? "-" : fmt::format("{:.{}f}", v, digits);
}

// Only the last dash separates the number, so "no-route-3" belongs to no-route. A tag without a
// dash is its own class.
std::string class_of(std::string_view tag) {
    return std::string(tag.substr(0, tag.rfind('-')));
}

// listed comes from the nodes file, ok and failed from the reply; the rows print the difference as
// nodes without a result.
struct ClassCount {
    std::size_t listed = 0, ok = 0, failed = 0;
    std::vector<double> ms;
};

// The (tag, ms) pairs of a batch reply ({"results":[...]}) or of NDJSON lines.
void read_results(const std::string& body, bool stream,
                  std::vector<std::pair<std::string, std::int64_t>>& out) {
    auto add = [&out](const json::value& v) {
        out.emplace_back(std::string(v.at("tag").as_string()), v.at("ms").to_number<std::int64_t>());
    };
    if (!stream) {
        const auto reply = json::parse(body);
        for (const auto& v : reply.at("results").as_array())
            add(v);
        return;
    }
    // Empty lines are skipped because json::parse throws on empty text.
    std::stringstream lines(body);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) add(json::parse(line));
}

}  // namespace

int main(int argc, char** argv) {
    const auto o = parse(argc, argv);
    std::ifstream in(o.nodes_file, std::ios::binary);
    if (!in) die("cannot read " + o.nodes_file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string body = ss.str();
    boost::system::error_code jec;
    const auto nodes = json::parse(body, jec);
    if (jec || !nodes.is_array()) die(o.nodes_file + ": not a JSON array");

    std::map<std::string, ClassCount> classes;
    for (const auto& n : nodes.as_array())
        ++classes[class_of(n.at("tag").as_string())].listed;

    // A few polls before the run: the idle latency to compare with.
    PollStats idle;
    {
        // The idle polls have their own flag and thread, joined before the run starts, so the two
        // sets of latencies do not mix.
        std::atomic<bool> stop{false};
        std::thread t([&] { poll_status(o, stop, idle); });
        std::this_thread::sleep_for(500ms);
        stop = true;
        t.join();
    }

    PollStats busy;
    std::atomic<bool> stop{false};
    std::thread poller([&] { poll_status(o, stop, busy); });
    const auto t0 = Clock::now();
    // Runs on this thread while the poller works beside it. The 30 s limit holds for each socket
    // call, so a longer silence fails the run.
    const auto reply = exchange(o, "POST", o.stream ? "/urltest/stream" : "/urltest", body, 30000ms);
    const auto t1 = Clock::now();
    // The poller is joined before the reply is judged: die must not exit while the thread still
    // uses these locals, and busy may be read only after it has ended.
    stop = true;
    poller.join();
    if (!reply.ok || reply.status != 200)
        die(fmt::format("runner failed: {} (status {})", reply.error, reply.status));

    std::vector<std::pair<std::string, std::int64_t>> results;
    try {
        read_results(reply.body, o.stream, results);
    } catch (const std::exception& e) {
        die(fmt::format("unreadable reply ({}): {}", e.what(), reply.body.substr(0, 300)));
    }
    for (const auto& [tag, ms] : results) {
        auto& c = classes[class_of(tag)];
        // A latency of 1 ms or more is a success; 0 and negative values count as failed.
        if (ms >= 1) {
            ++c.ok;
            c.ms.push_back(static_cast<double>(ms));
        } else {
            ++c.failed;
        }
    }

    // Times count from just before the connect, so they include connection setup and sending the
    // nodes.
    auto since = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - t0).count();
    };
    const double duration = since(t1);
    const std::string first =
        o.stream && !reply.line_times.empty() ? fixed(since(reply.line_times.front()), 0) : "-";
    const std::string last =
        o.stream && !reply.line_times.empty() ? fixed(since(reply.line_times.back()), 0) : "-";
    // The last four columns are latencies of /status: the idle median, then the median, 99th
    // percentile and maximum during the run.
    fmt::print("RUN | {} | {} | {:.0f} | {} | {} | {} | {}/{} | {} | {} | {} | {} | {} | {} |\n",
               nodes.as_array().size(), o.stream ? "stream" : "batch", duration, o.window.count(), first,
               last, results.size(), nodes.as_array().size(), busy.ms.size(), busy.failed,
               fixed(percentile(idle.ms, 0.5), 2), fixed(percentile(busy.ms, 0.5), 2),
               fixed(percentile(busy.ms, 0.99), 2),
               fixed(busy.ms.empty() ? NAN : *std::max_element(busy.ms.begin(), busy.ms.end()), 2));
    // The map keeps the rows sorted by class name. With 10 nodes listed, 7 ok and 2 failed, the
    // column after failed shows 1.
    for (const auto& [name, c] : classes)
        fmt::print("CLASS | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", nodes.as_array().size(),
                   o.stream ? "stream" : "batch", name, c.listed, c.ok, c.failed, c.listed - c.ok - c.failed,
                   fixed(percentile(c.ms, 0.5), 0),
                   fixed(c.ms.empty() ? NAN : *std::max_element(c.ms.begin(), c.ms.end()), 0));

    std::size_t healthy_listed = 0, healthy_ok = 0, healthy_failed = 0, dead_listed = 0;
    for (const auto& name : o.healthy) {
        // find is used because [] would add an empty class for a name that the file does not
        // contain.
        if (auto it = classes.find(name); it != classes.end()) {
            healthy_listed += it->second.listed;
            healthy_ok += it->second.ok;
            healthy_failed += it->second.failed;
        }
    }
    for (const auto& name : o.dead)
        if (auto it = classes.find(name); it != classes.end()) dead_listed += it->second.listed;
    fmt::print("HEALTHY | {} | {} | {} | {} | {}/{} | {} | {} |\n", nodes.as_array().size(),
               o.stream ? "stream" : "batch", dead_listed, fmt::join(o.healthy, ","), healthy_ok, healthy_listed,
               healthy_failed, healthy_listed - healthy_ok - healthy_failed);
    return 0;
}
