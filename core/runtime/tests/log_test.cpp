/*
 * Tests the path of a log line: a filter decides by level and target, a formatter stamps the line
 * in UTC, and a subscriber passes it to a writer that feeds the ring and, for the tee, a stream
 * and a file as well. The first tests take one stage at a time with tables of cases; later ones
 * join the stages, with several threads or in a child process. Files live in temporary directories
 * that remove themselves. The filter variable belongs to the whole process, so tests that depend
 * on it set or unset it first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/log.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_line.hpp"
#include "runtime/log_ring.hpp"
#include "runtime/log_setup.hpp"

using namespace std::chrono;
using namespace tessel::log;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessel-log-XXXXXX").string();
        // mkdtemp creates the directory and writes its final name over the X's, so it needs a
        // writable buffer and not a constant.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code a failed removal is reported instead of thrown; an exception leaving
        // a destructor would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that cannot be opened gives an empty string, so a comparison with expected text fails in
// the ordinary way.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives the whole content from the start, including what was still buffered. Reading on to the end
// of the file matters for callers that write again: C allows output to follow input on one stream
// only after a reposition or at end of file.
std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f))
        text.append(buf, n);
    return text;
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL message": digits where the pattern has 9.
bool has_line_form(std::string_view line, std::string_view level, std::string_view message) {
    constexpr std::string_view pattern = "9999-99-99T99:99:99.999999Z ";
    // Shorter lines are refused here, which keeps the indexing below and the later substr in
    // range.
    if (line.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can hold for bytes above
        // 0x7f; the cast prevents that.
        const bool ok = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                          : line[i] == pattern[i];
        if (!ok) return false;
    }
    // The pattern already ends in one space, so callers pass the level padded as it is printed,
    // such as " INFO". The comparison runs to the end of the line, so a trailing newline has to be
    // part of message.
    return line.substr(pattern.size()) == fmt::format("{} {}", level, message);
}

// ---- filter ----

struct FilterCase {
    const char* directives;  // null: the variable is unset
    Level level;
    const char* target;
    bool passes;
};

// Of the directives that match a target, the longest wins. With
// "warn,tessel=trace,tessel::dns=error", tessel::dns matches all three and error decides, so Warn
// is dropped; tessel::main matches only the first two and passes at Trace. The rows with a null
// text pin the default: tessel passes from Info, wintun from Warn.
TEST(LogFilter, MostSpecificDirectiveDecides) {
    const FilterCase cases[] = {
        {nullptr, Level::Info, "tessel", true},
        {nullptr, Level::Error, "ovra_dialer::dialer", true},
        {nullptr, Level::Debug, "tessel", false},
        {nullptr, Level::Info, "wintun", false},
        {nullptr, Level::Warn, "wintun", true},
        {nullptr, Level::Info, "wintun::adapter", false},  // a target prefix matches
        {"debug", Level::Debug, "tessel", true},
        {"debug", Level::Trace, "tessel", false},
        {"warn,tessel=trace,tessel::dns=error", Level::Trace, "tessel::main", true},
        {"warn,tessel=trace,tessel::dns=error", Level::Warn, "tessel::dns", false},
        {"warn,tessel=trace,tessel::dns=error", Level::Error, "tessel::dns", true},
        {"warn,tessel=trace,tessel::dns=error", Level::Info, "ovra2", false},
        {"warn,tessel=trace,tessel::dns=error", Level::Warn, "ovra2", true},
        {"tessel::dns=error,warn,tessel=trace", Level::Trace, "tessel::main", true},  // order is irrelevant
        {"ovra2=debug", Level::Debug, "ovra2::tcp", true},
        {"ovra2=debug", Level::Error, "engine", false},  // nothing matches: dropped
        {" INFO , engine = Trace ,", Level::Trace, "engine::dns", true},
        {" INFO , engine = Trace ,", Level::Debug, "tessel", false},
        {"info,engine=off", Level::Error, "engine", false},
        {"debug,info", Level::Debug, "tessel", false},  // a later bare level replaces the earlier
    };
    for (const auto& c : cases) {
        const auto filter = choose_log_filter(c.directives);
        EXPECT_EQ(filter.passes(c.level, c.target), c.passes)
            << (c.directives ? c.directives : "<unset>") << " level " << static_cast<int>(c.level)
            << " target " << c.target;
    }
}

// One bad directive spoils the whole text; the good ones beside it are not kept.
TEST(LogFilter, MalformedTextFallsBackToDefault) {
    for (const char* bad : {"", " , ", "verbose", "tessel", "tessel=", "=info", "info,wintun=loud", "a=b=c",
                            "tessel info", "\xff=info", "info;debug"}) {
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
        const auto filter = choose_log_filter(bad);
        EXPECT_TRUE(filter.passes(Level::Info, "tessel")) << bad;
        EXPECT_FALSE(filter.passes(Level::Debug, "tessel")) << bad;
        // This check tells the default from a half-read text: had "info" been kept from
        // "info,wintun=loud", wintun would pass at Info.
        EXPECT_FALSE(filter.passes(Level::Info, "wintun")) << bad;
    }
}

TEST(LogFilter, ReadsTheEnvironmentVariable) {
    ::setenv(kFilterVariable, "trace", 1);
    // The default stops wintun below Warn, so passing at Trace shows that the variable was read.
    EXPECT_TRUE(choose_log_filter().passes(Level::Trace, "wintun"));
    ::setenv(kFilterVariable, "nonsense", 1);
    EXPECT_FALSE(choose_log_filter().passes(Level::Debug, "tessel"));
    ::unsetenv(kFilterVariable);
    // With the variable removed the default is back, and later tests in this process do not
    // inherit a setting.
    EXPECT_TRUE(choose_log_filter().passes(Level::Info, "tessel"));
    EXPECT_FALSE(choose_log_filter().passes(Level::Info, "wintun"));
}

// ---- line form ----

TEST(LogLine, Form) {
    // The last microsecond of a leap day: rounding up by even one step would carry through every
    // field up to the month.
    const auto leap = sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us;
    const struct {
        system_clock::time_point when;
        Level level;
        const char* message;
        const char* line;
    } cases[] = {
        {leap, Level::Info, "hello", "2024-02-29T23:59:59.999999Z  INFO hello\n"},
        {leap, Level::Warn, "w", "2024-02-29T23:59:59.999999Z  WARN w\n"},
        {leap, Level::Error, "e", "2024-02-29T23:59:59.999999Z ERROR e\n"},
        {leap, Level::Debug, "", "2024-02-29T23:59:59.999999Z DEBUG \n"},
        {leap, Level::Trace, "[Tag] a=1 b=2", "2024-02-29T23:59:59.999999Z TRACE [Tag] a=1 b=2\n"},
        {system_clock::time_point{}, Level::Info, "x", "1970-01-01T00:00:00.000000Z  INFO x\n"},
        // sub-microsecond parts are cut, and before the epoch they round toward the past
        {system_clock::time_point{} - 500ms, Level::Info, "x", "1969-12-31T23:59:59.500000Z  INFO x\n"},
        {sys_days{2024y / May / 1} + 8h + 30min + 7s + 1234567ns, Level::Info, "x",
         "2024-05-01T08:30:07.001234Z  INFO x\n"},
    };
    // Levels are padded on the left to five characters, hence the two spaces before INFO and WARN.
    // In the last row 1234567 ns is 1234.567 microseconds, so the fraction reads 001234 and the
    // remaining 567 ns are cut.
    for (const auto& c : cases)
        EXPECT_EQ(format_line(c.when, c.level, c.message), c.line);
}

// ---- ring ----

TEST(LogRing, KeepsTheNewestThousandLines) {
    LogRing ring;
    std::size_t bytes = 0;
    for (int i = 1; i <= 1001; ++i) {
        const auto line = fmt::format("line {}", i);
        // The expected total leaves out the evicted first line and the newlines, so the ring has
        // to subtract the size of what it evicts.
        if (i >= 2) bytes += line.size();
        ring.push(line + "\n");
    }
    const auto lines = ring.take();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 1001");
    const auto stats = ring.stats();
    EXPECT_EQ(stats.lines, 1000u);
    EXPECT_EQ(stats.bytes, bytes);
}

// All trailing newlines are cut, while a carriage return, spaces and tabs stay. Text that is not
// valid UTF-8 is dropped whole, not repaired. The adapter message drops its line even behind a
// level prefix, but the same text short of its last letter is kept.
TEST(LogRing, PushRules) {
    const struct {
        std::string pushed;
        std::optional<std::string> stored;  // none: dropped
    } cases[] = {
        {"abc\n\n", "abc"},
        {"abc\r\n", "abc\r"},
        {"abc \t", "abc \t"},
        {"\n\n", ""},
        {"", ""},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9d\x84\x9e"},
        {"bad \xff byte", std::nullopt},
        {"overlong \xc0\xaf", std::nullopt},
        {"surrogate \xed\xa0\x80", std::nullopt},
        {"cut \xe2\x82", std::nullopt},
        {"too high \xf4\x90\x80\x80", std::nullopt},
        {"x  WARN WinTun: Failed to find matching adapter name\n", std::nullopt},
        {"WinTun: Failed to find matching adapter nam", "WinTun: Failed to find matching adapter nam"},
    };
    for (const auto& c : cases) {
        LogRing ring;
        ring.push(c.pushed);
        const auto lines = ring.take();
        // Dropped and empty are different results: pushing "" stores one empty line, while a
        // refused text must leave no entry at all.
        if (c.stored) {
            ASSERT_EQ(lines.size(), 1u) << c.pushed;
            EXPECT_EQ(lines[0], *c.stored);
        } else {
            EXPECT_TRUE(lines.empty()) << c.pushed;
        }
    }
}

// take leaves the ring as it was, so two calls agree; drain hands over the lines and empties it.
// The byte count has to follow both clear and drain back to zero.
TEST(LogRing, TakeCopiesClearAndDrainEmpty) {
    LogRing ring;
    EXPECT_TRUE(ring.take().empty());
    ring.push("a\n");
    ring.push("bb\n");
    const std::vector<std::string> both{"a", "bb"};
    EXPECT_EQ(ring.take(), both);
    EXPECT_EQ(ring.take(), both);
    // One byte for "a" and two for "bb"; the newlines do not count.
    EXPECT_EQ(ring.stats().bytes, 3u);
    ring.clear();
    EXPECT_TRUE(ring.take().empty());
    EXPECT_EQ(ring.stats().lines, 0u);
    EXPECT_EQ(ring.stats().bytes, 0u);
    ring.push("c");
    EXPECT_EQ(ring.drain(), std::vector<std::string>{"c"});
    EXPECT_TRUE(ring.take().empty());
    EXPECT_EQ(ring.stats().bytes, 0u);
}

TEST(LogRing, DrainLosesNothingUnderConcurrentPushes) {
    // Fewer lines per round than the capacity, so any loss comes from the drain itself; a lost
    // race is rare, hence the rounds.
    constexpr int kThreads = 4, kPerThread = 200, kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        LogRing ring;
        std::atomic<int> finished{0};
        std::vector<std::string> collected;
        std::thread drainer([&] {
            while (finished.load() < kThreads) {
                for (auto& l : ring.drain())
                    collected.push_back(std::move(l));
            }
        });
        std::vector<std::thread> pushers;
        for (int t = 0; t < kThreads; ++t) {
            pushers.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    ring.push(fmt::format("{} {}\n", t, i));
                // Counted only after the thread's last push, so the drainer keeps going while
                // lines may still arrive.
                finished.fetch_add(1);
            });
        }
        for (auto& p : pushers)
            p.join();
        // The drainer appends to collected without a lock, so this thread may touch it only after
        // the join.
        drainer.join();
        // The drainer can see the final count and stop with lines pushed since its last pass still
        // in the ring; this drain picks them up.
        for (auto& l : ring.drain())
            collected.push_back(std::move(l));

        ASSERT_EQ(collected.size(), static_cast<std::size_t>(kThreads * kPerThread));
        // next[t] is the number expected next from thread t, so a gap, a repeat or a swap fails at
        // the first wrong line.
        std::vector<int> next(kThreads, 0);
        for (const auto& l : collected) {
            int t = 0, i = 0;
            ASSERT_EQ(std::sscanf(l.c_str(), "%d %d", &t, &i), 2);
            ASSERT_EQ(i, next[t]++) << "lines of one thread keep their order";
        }
    }
}

// ---- writers ----

TEST(LogTee, WritesStdoutRingAndAppendsToFile) {
    TempDir dir;
    const auto log_file = dir.path / "tessel.log";
    write_file(log_file, "earlier run\n");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    LogRing ring;
    {
        LogTee tee(ring, log_file, out);
        ASSERT_TRUE(tee.has_file());
        // An empty write must add nothing anywhere, although pushing "" into the ring directly
        // would store an empty line.
        tee.write("");
        EXPECT_EQ(read_stream(out), "");
        EXPECT_EQ(ring.stats().lines, 0u);
        EXPECT_EQ(read_file(log_file), "earlier run\n");

        tee.write("one\n");
        // The ring leaves this message out, but the stream and the file still get it, so the three
        // differ here on purpose.
        tee.write("WinTun: Failed to find matching adapter name\n");
        // Nothing is flushed between write and these checks, so the test relies on a lone writer's
        // line having been delivered when write returns.
        EXPECT_EQ(read_stream(out), "one\nWinTun: Failed to find matching adapter name\n");
        EXPECT_EQ(read_file(log_file), "earlier run\none\nWinTun: Failed to find matching adapter name\n");
        EXPECT_EQ(ring.take(), std::vector<std::string>{"one"});
    }
    std::fclose(out);
}

// The log holds every connection's target: its user's only, and a link at its name is not
// followed (the file it points to stays as it was).
TEST(LogTee, TheFileIsTheUsersOnlyAndNoLinkIsFollowed) {
    TempDir dir;
    const auto log_file = dir.path / "tessel.log";
    LogRing ring;
    // Under this mask a file created with mode 0666 would end up as 0644, readable by others, so
    // the check below shows that the tee narrows the mode itself. The mask belongs to the whole
    // process and is put back afterwards.
    const mode_t mask = ::umask(022);
    {
        // With a null stream the tee still serves the ring and the file.
        LogTee tee(ring, log_file, nullptr);
        ASSERT_TRUE(tee.has_file());
        tee.write("line\n");
    }
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(log_file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_file(log_file), "line\n");

    const auto elsewhere = dir.path / "elsewhere";
    write_file(elsewhere, "someone's file\n");
    const auto linked = dir.path / "linked" / "tessel.log";
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_symlink(elsewhere, linked);
    {
        LogTee tee(ring, linked, nullptr);
        // The link is refused when the tee opens its file, so the write below goes on without one
        // and cannot reach the link's target.
        EXPECT_FALSE(tee.has_file());
        tee.write("line\n");
    }
    EXPECT_EQ(read_file(elsewhere), "someone's file\n");
}

TEST(LogTee, WithoutFileStillReachesStdoutAndRing) {
    TempDir dir;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    LogRing ring;
    // The parent folder does not exist, so the file cannot be opened. That must not stop the
    // constructor from finishing or the other two outputs from working.
    LogTee tee(ring, dir.path / "missing-folder" / "tessel.log", out);
    EXPECT_FALSE(tee.has_file());
    tee.write("x\n");
    EXPECT_EQ(read_stream(out), "x\n");
    EXPECT_EQ(ring.take(), std::vector<std::string>{"x"});
    std::fclose(out);
}

// Threads that log at once: every line reaches standard output and the file whole and once,
// in the ring's order, with each thread's lines in the order it wrote them.
TEST(LogTee, ManyThreadsGiveTheSameWholeLinesEverywhere) {
    TempDir dir;
    const auto log_file = dir.path / "tessel.log";
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    LogRing ring;
    // 6 times 150 is 900 lines, so nothing is evicted and the ring can be compared whole with the
    // stream.
    constexpr int kThreads = 6, kPerThread = 150;  // within the ring's 1000 lines
    {
        // The subscriber owns the tee but only borrows the ring and the stream. The inner scope
        // destroys both subscriber and tee before the results are read.
        LogSubscriber sub(*LogFilter::parse("info"), std::make_unique<LogTee>(ring, log_file, out));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&sub, t] {
                for (int i = 0; i < kPerThread; ++i)
                    sub.event(Level::Info, fmt::format("t={} i={} {}", t, i, std::string(40, 'x')));
            });
        for (auto& t : threads)
            t.join();
        // Joining the threads shows only that their calls have returned; the flush comes before
        // the stream is read so that queued lines are not missed.
        sub.flush();
    }
    const std::string printed = read_stream(out);
    std::fclose(out);
    EXPECT_EQ(read_file(log_file), printed);
    std::string from_ring;
    // The ring keeps its lines without the newline, so it is put back before the byte-for-byte
    // comparison.
    for (const auto& l : ring.take())
        from_ring += l + "\n";
    EXPECT_EQ(from_ring, printed);

    std::istringstream lines(printed);
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // The timestamp and the level contain no "t=", so the first match is the start of the
        // message.
        const auto at = line.find("t=");
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "t=%d i=%d", &t, &i), 2) << line;
        // t becomes an index into next, so its range is checked first.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        // The run of x's at the end shows that the line was neither cut short nor broken into by
        // another.
        EXPECT_TRUE(line.ends_with(std::string(40, 'x'))) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kPerThread);
}

// A reader of standard output that stops reading holds the loggers back once a bounded amount
// is queued, instead of the queue growing with every line; once it reads again every line
// arrives, in order.
TEST(LogTee, AStalledReaderHoldsTheLoggersBackAndLosesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The stream takes over fds[1], so closing it also closes the write end of the pipe; fds[0]
    // still has to be closed by hand.
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    LogRing ring;
    // Each thread alone writes 3 MB: more than the pipe, the queue (1 MiB) and the batch in
    // delivery (up to as much again) hold together, so neither can finish while nothing is read.
    constexpr int kThreads = 2, kPerThread = 6000;
    const std::string pad(500, 'x');
    std::atomic<int> done = 0;
    std::string printed;
    {
        LogSubscriber sub(*LogFilter::parse("info"), std::make_unique<LogTee>(ring, "", out));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    sub.event(Level::Info, fmt::format("t={} i={} {}", t, i, pad));
                ++done;
            });
        std::this_thread::sleep_for(300ms);
        // Threads that are slow to start leave done at 0 too, so a loaded machine cannot make this
        // check fail when the loggers are held back as they should be.
        EXPECT_EQ(done, 0) << "the loggers ran on while nothing was read";
        // Started only after the check, because its first reads make room and let the loggers go
        // on.
        std::thread reader([&] {
            char buf[65536];
            // read returns 0 once the write end is closed and nothing is left, and -1 on an error;
            // either ends the loop.
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                printed.append(buf, static_cast<std::size_t>(n));
        });
        for (auto& t : threads)
            t.join();
        sub.flush();
        // Order matters: the flush comes before the stream is closed, and closing it gives the
        // reader its end of file. Joining the reader first would wait forever.
        std::fclose(out);
        reader.join();
    }
    ::close(fds[0]);
    std::istringstream lines(printed);
    std::vector<int> next(kThreads, 0);
    std::string line;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        const auto at = line.find("t=");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "t=%d i=%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]++) << line;
    }
    // The order check in the loop cannot notice lines missing at the end, so each thread's counter
    // must also have reached 6000.
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST(LogSubscriber, WritesOneFormattedLinePerEvent) {
    LogRing ring;
    LogSubscriber sub(*LogFilter::parse("warn"), std::make_unique<RingWriter>(ring));
    EXPECT_FALSE(sub.enabled(Level::Info, "tessel"));
    EXPECT_TRUE(sub.enabled(Level::Warn, "tessel"));
    sub.event(Level::Warn, "[Tag] lost=1");
    const auto lines = ring.take();
    ASSERT_EQ(lines.size(), 1u);
    // The ring has cut the newline, so the expected message ends without one.
    EXPECT_TRUE(has_line_form(lines[0], " WARN", "[Tag] lost=1")) << lines[0];
}

TEST(ConsoleLogging, LogFileSitsBesideTheConfiguration) {
    const struct {
        const char* config;
        const char* log;
    } cases[] = {
        {"tessel.json", "./tessel.log"},
        {"", "./tessel.log"},
        {"/", "./tessel.log"},
        {"conf/x.json", "conf/tessel.log"},
        {"/var/lib/brenlow/tessel.json", "/var/lib/brenlow/tessel.log"},
    };
    // The last component is replaced, as conf/x.json becomes conf/tessel.log; a bare name, an
    // empty path and "/" all give the current folder. Paths compare component by component, so
    // "./tessel.log" and "tessel.log" would not be equal.
    for (const auto& c : cases)
        EXPECT_EQ(console_log_path(c.config), fs::path(c.log)) << c.config;
}

// Installing is once per process, so each set-up runs in a child process of its own.
TEST(ConsoleLoggingDeathTest, CreatesOrAppendsTesselLogBesideTheConfiguration) {
    for (const bool existing : {false, true}) {
        TempDir dir;
        const auto log_file = dir.path / "tessel.log";
        if (existing) write_file(log_file, "earlier run\n");
        // The parent cannot see the child's ring, so the child checks it and reports through its
        // exit code: 0 when it held just the one expected line, 3 otherwise. The file is visible
        // to both and is checked by the parent below.
        EXPECT_EXIT(
            {
                ::unsetenv(kFilterVariable);
                install_console_logging(dir.path / "tessel.json");
                TLOG_INFO("tessel", "hello {}", 1);
                TLOG_DEBUG("tessel", "not shown");
                TLOG_INFO("wintun", "not shown");
                const auto lines = log_ring_take();
                const bool ok = lines.size() == 1 && has_line_form(lines[0], " INFO", "hello 1");
                std::exit(ok ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
        // The child left through std::exit, which does not destroy local objects, so its copy of
        // dir did not remove the folder.
        const auto text = read_file(log_file);
        const std::string prefix = existing ? "earlier run\n" : "";
        // Stops the test on a mismatch, since substr would throw if the text were shorter than the
        // prefix.
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        const auto line = text.substr(prefix.size());
        // The match runs to the end of the text, so this also shows that neither of the two "not
        // shown" lines reached the file.
        EXPECT_TRUE(has_line_form(line, " INFO", "hello 1\n")) << line;
    }
}

// The child moves into an empty folder, where a working second set-up with "tessel.json" would
// create tessel.log. The file's absence, together with the single line in the ring, shows that the
// first set-up stayed in force.
TEST(ServiceLoggingDeathTest, LinesGoToTheRingOnly) {
    TempDir dir;
    EXPECT_EXIT(
        {
            ::unsetenv(kFilterVariable);
            fs::current_path(dir.path);
            install_service_logging();
            install_console_logging("tessel.json");  // a second set-up changes nothing
            TLOG_WARN("tessel", "service line");
            const auto lines = log_ring_take();
            const bool ok = lines.size() == 1 && has_line_form(lines[0], " WARN", "service line") &&
                            !fs::exists("tessel.log");
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// No set-up runs in the child, so the ring must stay empty. The pattern is searched for in the
// child's standard error; its "Z" is the end of the timestamp, followed by one space because ERROR
// already fills the five characters.
TEST(Logging, BeforeAnySetUpLinesGoToStandardError) {
    EXPECT_EXIT(
        {
            ::unsetenv(kFilterVariable);
            TLOG_ERROR("tessel", "to stderr {}", 42);
            std::exit(log_ring_take().empty() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "Z ERROR to stderr 42");
}

}  // namespace
