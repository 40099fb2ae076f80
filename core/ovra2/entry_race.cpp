/*
 * Opens one ready stream to a node and remembers which address served it. open_ready_stream puts
 * the time limit around open_ready_inner, which opens a lone address directly or goes through
 * cached_path and cold_race, both of which get their parallel attempts from entry_ready_race.
 * Attempts run as spawned tasks that share nothing but the race state, the phase and a decided
 * flag; they report through a channel, and the coroutine reading it alone picks the winner. That
 * flag must be set before the losers are aborted, so each race declares it after its task group.
 */
#include "ovra2/entry_race.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra2/internal.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace tessel::ovra2 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* kPoolLog = "tessel::ovra2::tcp";

// What a won attempt yields. ready_time runs from the start of run_attempt until the stream is
// ready, not just the carrier set-up; retain says whether the win may be written to the winner
// cache.
struct AttemptSuccess {
    ReadyStream stream;
    Clock::duration ready_time{};
    bool retain = true;
};

// Attempts that are still running when their race is decided are aborted; a stream one of
// them made meanwhile goes with the channel it was sent to.
class TaskGroup {
  public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort_all(); }

    void add(runtime::Task<void> t) { tasks_.push_back(std::move(t)); }
    // Clearing the list lets the destructor run after an explicit abort without aborting the same
    // tasks twice.
    void abort_all() {
        for (auto& t : tasks_)
            t.abort();
        tasks_.clear();
    }

  private:
    std::vector<runtime::Task<void>> tasks_;
};

// Marks a race decided when it ends, whichever way: a winner, a failure or being dropped.
struct DecidedOnExit {
    // Shared ownership, because an aborted attempt may still look at the flag after the race's own
    // frame is gone.
    RaceDecided decided = std::make_shared<std::atomic<bool>>(false);
    DecidedOnExit() = default;
    DecidedOnExit(const DecidedOnExit&) = delete;
    DecidedOnExit& operator=(const DecidedOnExit&) = delete;
    ~DecidedOnExit() { decided->store(true, std::memory_order_release); }
};

// Takes its arguments by value, since it runs inside tasks that may outlast the caller's
// variables. The state is a bare pointer and must outlive every attempt.
asio::awaitable<Result<AttemptSuccess>> run_attempt(std::string candidate,
                                                    std::optional<std::string> cache_key, std::string source,
                                                    SharedOvra2Config config, OpenPhase phase,
                                                    EntryRaceState* state, RaceDecided decided) {
    const auto start = Clock::now();
    // The candidate is copied here because the next call moves the original away as its own
    // argument.
    EntryAttempt attempt{candidate, std::move(cache_key), std::move(source), std::move(decided)};
    auto opened = co_await open_carrier(std::move(candidate), std::move(attempt), std::move(config),
                                        std::move(phase), *state);
    if (!opened) co_return fail(std::move(opened.error()));
    co_return AttemptSuccess{std::move(opened->stream), Clock::now() - start, opened->retain};
}

// One member of a race, as its task reports it.
struct MemberDone {
    std::string candidate;
    std::optional<Result<AttemptSuccess>> result;  // none: the task failed outside the attempt
    std::string task_failure;
};
using MemberChannel = asio::experimental::concurrent_channel<void(error_code, MemberDone)>;

// Turns one attempt into exactly one message, whether it yields a stream, an error or an
// exception. entry_ready_race waits for as many messages as there are candidates, so an attempt
// that ended silently would leave it waiting.
asio::awaitable<void> race_member_task(std::shared_ptr<MemberChannel> ch, std::string candidate,
                                       std::optional<std::string> cache_key, std::string source,
                                       SharedOvra2Config config, OpenPhase phase, EntryRaceState* state,
                                       RaceDecided decided) {
    // The name is copied in before run_attempt takes the original, so that the report can still
    // say whose it is.
    MemberDone done{candidate, std::nullopt, {}};
    try {
        auto r = co_await run_attempt(std::move(candidate), std::move(cache_key), std::move(source),
                                      std::move(config), std::move(phase), state, std::move(decided));
        done.result.emplace(std::move(r));
    } catch (const std::exception& e) {
        done.task_failure = e.what();
    }
    // Does not wait for the reader: the channel has a slot for each candidate, so the message fits
    // even if nobody is receiving yet.
    ch->try_send(error_code{}, std::move(done));
}

// What the cached-winner path waits for.
struct CachedDone {
    // A placeholder that lets the event be default-constructed; cached_winner_task puts the real
    // result in its place.
    Result<AttemptSuccess> result = fail(ErrorKind::Other, "no result");
};
struct TimerFired {};
struct BackupDone {
    Result<RaceOutcome> result = fail(ErrorKind::Other, "no result");
};
using RaceEvent = std::variant<TimerFired, CachedDone, BackupDone>;
using EventChannel = asio::experimental::concurrent_channel<void(error_code, RaceEvent)>;

// Runs the cached winner as one attempt and reports it as an event. An exception becomes an
// ordinary failure whose text starts with "join:", so cached_path has only one kind of failure to
// handle.
asio::awaitable<void> cached_winner_task(std::shared_ptr<EventChannel> ch, std::string winner,
                                         std::string cache_key, SharedOvra2Config config, OpenPhase phase,
                                         EntryRaceState* state, RaceDecided decided) {
    Result<AttemptSuccess> r = fail(ErrorKind::Other, "join:");
    try {
        r = co_await run_attempt(std::move(winner), std::move(cache_key), "cache", std::move(config),
                                 std::move(phase), state, std::move(decided));
    } catch (const std::exception& e) {
        r = fail(ErrorKind::Other, std::string("join:") + e.what());
    }
    ch->try_send(error_code{}, RaceEvent{CachedDone{std::move(r)}});
}

// Delivers the delay as an event on the same channel as the results, so cached_path needs only a
// single wait.
asio::awaitable<void> backup_timer_task(std::shared_ptr<EventChannel> ch, std::chrono::milliseconds delay) {
    co_await runtime::sleep_for(delay);
    ch->try_send(error_code{}, RaceEvent{TimerFired{}});
}

// Runs a whole nested race as one task. That race has its own decided flag and task group, so when
// an abort unwinds this task, its members are marked as decided and aborted in turn.
asio::awaitable<void> backup_race_task(std::shared_ptr<EventChannel> ch, std::vector<std::string> backups,
                                       std::string cache_key, SharedOvra2Config config, OpenPhase phase,
                                       EntryRaceState* state) {
    Result<RaceOutcome> r = fail(ErrorKind::Other, "join:");
    try {
        r = co_await entry_ready_race(std::move(backups), "cache_backup", std::move(config),
                                      std::move(cache_key), std::move(phase), *state);
    } catch (const std::exception& e) {
        r = fail(ErrorKind::Other, std::string("join:") + e.what());
    }
    ch->try_send(error_code{}, RaceEvent{BackupDone{std::move(r)}});
}

// The inputs cached_path and cold_race share. They take it by reference because open_ready_inner
// awaits them in place; the tasks they spawn get copies instead. race_start is read once, so the
// cool-down check, the winner lookup and the candidate filter all judge by the same instant.
struct Opening {
    SharedOvra2Config config;
    OpenPhase phase;
    EntryRaceState* state;
    std::string key;
    std::vector<std::string> candidates;
    Instant race_start;
    std::string_view kind;

    // Stamps the win with the current time rather than race_start, so the winner's lifetime counts
    // from the win. With retain false the cache is left as it was, though the stream is still
    // used.
    void record_if_retained(bool retain, const std::string& winner) const {
        if (retain) state->record_winner(key, winner, Clock::now());
    }
};

// Members that neither won nor failed before the decision: 5 members, 1 success and 2 failures
// give 2. The comparison keeps the unsigned subtraction from wrapping.
std::size_t aborted_count(std::size_t members, std::size_t successes, std::size_t failed) {
    return members > successes + failed ? members - successes - failed : 0;
}

// The cached winner, with the backup race beside it once it is slow. Nothing: go on with a
// cold race (the winner failed before any backup race started).
asio::awaitable<std::optional<Result<ReadyStream>>> cached_path(const Opening& o, std::string winner) {
    // The list may end up empty once the winner is taken out. Then no timer is started, and a
    // failing winner leads straight to the cold race.
    auto backups = o.state->available_candidates(o.key, o.candidates, o.race_start);
    std::erase(backups, winner);
    auto ex = co_await asio::this_coro::executor;
    // At most three events are ever sent, one each from the winner, the timer and the backup race,
    // so four slots always have room.
    auto ch = std::make_shared<EventChannel>(ex, 4);
    TaskGroup tasks;
    const DecidedOnExit race;  // destroyed first: decided before the tasks are aborted
    tasks.add(runtime::spawn_task(
        ex, cached_winner_task(ch, winner, o.key, o.config, o.phase, o.state, race.decided)));
    if (!backups.empty())
        tasks.add(runtime::spawn_task(ex, backup_timer_task(ch, o.state->times().backup_race_delay)));
    const auto n = o.candidates.size();

    // These three variables are the loop's whole state: whether the backup race runs, whether the
    // winner has failed, and how the backup race failed. The loop ends on the first stream or once
    // both sides have failed.
    bool backup_started = false;
    bool cached_failed = false;
    std::optional<IoError> backup_error;
    for (;;) {
        // Throws when the opening itself is dropped: nothing is recorded then.
        auto event = co_await ch->async_receive(asio::use_awaitable);
        if (auto* cached = std::get_if<CachedDone>(&event)) {
            if (cached->result) {
                auto& ok = *cached->result;
                // Counted whenever the cached winner delivers the stream, even if the backup race
                // had already started.
                o.state->counters.cache_hit.fetch_add(1, std::memory_order_relaxed);
                o.record_if_retained(ok.retain, winner);
                const auto ready_ms = whole_ms(ok.ready_time);
                if (!backup_started)
                    TLOG_DEBUG(kRaceLog,
                               "[EntryRace] mode={} candidates={} winner={} source=cache readyMs={}", o.kind,
                               n, winner, ready_ms);
                else if (!backup_error)
                    TLOG_DEBUG(kRaceLog,
                               "[EntryRace] cached winner won after ready backup start mode={} candidates={} "
                               "winner={} readyMs={} backupPending={}",
                               o.kind, n, winner, ready_ms, backups.size());
                else
                    TLOG_DEBUG(
                        kRaceLog,
                        "[EntryRace] cached winner won after ready backup failed mode={} candidates={} "
                        "winner={} readyMs={} backupErr={}",
                        o.kind, n, winner, ready_ms, backup_error->text);
                // Leaving the scope sets the decided flag, then aborts the timer or the backup
                // race.
                co_return std::move(ok.stream);
            }
            // The winner failed before the delay ran out. Returning nothing starts the cold race
            // at once instead of sitting out the rest of the delay; the timer is aborted on the
            // way out.
            if (!backup_started) co_return std::nullopt;
            // Both sides have failed. The caller gets the backup race's error, which lists the
            // failure of each backup, and the failure is recorded against the full candidate list,
            // not just the ones tried.
            if (backup_error) {
                o.state->record_race_failure(o.key, o.candidates, Clock::now());
                TLOG_WARN(kRaceLog, "[EntryRace] ready cache winner and backup failed mode={} err={}", o.kind,
                          backup_error->text);
                co_return fail(std::move(*backup_error));
            }
            // The backup race is still running, so its result now decides the opening.
            cached_failed = true;
        } else if (std::holds_alternative<TimerFired>(event)) {
            if (!backup_started && !cached_failed) {
                // From here on a failing winner no longer leads to a cold race, because the other
                // available candidates are already being tried.
                backup_started = true;
                tasks.add(runtime::spawn_task(
                    ex, backup_race_task(ch, backups, o.key, o.config, o.phase, o.state)));
            }
        } else {
            auto& backup = std::get<BackupDone>(event).result;
            if (backup) {
                o.state->counters.backup_won.fetch_add(1, std::memory_order_relaxed);
                // The backup's winner takes over as the key's cached winner, provided its attempt
                // may be retained.
                o.record_if_retained(backup->retain, backup->winner);
                TLOG_INFO(
                    kRaceLog,
                    "[EntryRace] mode={} candidates={} winner={} source=cache_backup readyMs={} successes={} "
                    "failed={} aborted={}",
                    o.kind, n, backup->winner, whole_ms(backup->ready_time), backup->successes,
                    backup->failed, aborted_count(backups.size(), backup->successes, backup->failed));
                co_return std::move(backup->stream);
            }
            if (cached_failed) {
                o.state->record_race_failure(o.key, o.candidates, Clock::now());
                TLOG_WARN(kRaceLog, "[EntryRace] ready cache backup failed mode={} candidates={} err={}",
                          o.kind, backups.size(), backup.error().text);
                co_return fail(std::move(backup.error()));
            }
            // The cached winner is still running and may yet succeed, so the error is only kept
            // for later.
            backup_error = std::move(backup.error());
        }
    }
}

// Races all available candidates at once. It is reached when there is no usable cached winner, or
// when that winner failed before its backup race started.
asio::awaitable<Result<ReadyStream>> cold_race(const Opening& o) {
    auto race_list = o.state->available_candidates(o.key, o.candidates, o.race_start);
    // Counted before the outcome is known, so failed races are included.
    o.state->counters.cold_race.fetch_add(1, std::memory_order_relaxed);
    auto raced = co_await entry_ready_race(race_list, "race", o.config, o.key, o.phase, *o.state);
    if (!raced) {
        // Only the candidates that took part are passed on; those left out as cooling are not
        // blamed for this race.
        o.state->record_race_failure(o.key, race_list, Clock::now());
        TLOG_WARN(kRaceLog, "[EntryRace] ready failed mode={} candidates={} err={}", o.kind, race_list.size(),
                  raced.error().text);
        co_return fail(std::move(raced.error()));
    }
    o.record_if_retained(raced->retain, raced->winner);
    TLOG_INFO(kRaceLog,
              "[EntryRace] mode={} candidates={} winner={} readyMs={} successes={} failed={} aborted={}",
              o.kind, o.candidates.size(), raced->winner, whole_ms(raced->ready_time), raced->successes,
              raced->failed, aborted_count(race_list.size(), raced->successes, raced->failed));
    co_return std::move(raced->stream);
}

asio::awaitable<Result<ReadyStream>> open_ready_inner(SharedOvra2Config config, bool probe, OpenPhase phase,
                                                      EntryRaceState* state) {
    auto candidates = entry_candidate_list(config->server, config->entry_candidates);
    // With fewer than two distinct addresses there is nothing to race, so the attempt carries
    // neither a cache key nor a decided flag.
    if (candidates.size() < 2) {
        EntryAttempt attempt{config->server, std::nullopt, "single"};
        auto opened = co_await open_carrier(config->server, std::move(attempt), config, phase, *state);
        if (!opened) co_return fail(std::move(opened.error()));
        co_return std::move(opened->stream);
    }
    auto key = entry_cache_key(config->node_id, candidates);
    // Keeps a probe's winner and key cool-down apart from those of ordinary openings:
    // "node:7|a:1|b:2" becomes "probe|node:7|a:1|b:2". Refusals are kept by address and so are
    // still shared by both.
    if (probe) key = "probe|" + key;
    const Opening o{config,
                    phase,
                    state,
                    std::move(key),
                    std::move(candidates),
                    Clock::now(),
                    carrier_kind_name(config->carrier)};
    // Must come before the winner lookup: a cooling key yields no cached winner, so without this
    // check it would go straight into another cold race.
    if (auto cooling = state->race_cooldown_error(o.key, o.race_start)) co_return fail(std::move(*cooling));
    if (auto winner = state->cached_winner(o.key, o.race_start)) {
        auto cached = co_await cached_path(o, std::move(*winner));
        // An engaged value is final, be it a stream or an error; only an empty one falls through
        // to the cold race.
        if (cached) co_return std::move(*cached);
    }
    auto raced = co_await cold_race(o);
    co_return std::move(raced);
}

}  // namespace

asio::awaitable<Result<RaceOutcome>> entry_ready_race(std::vector<std::string> candidates, std::string source,
                                                      SharedOvra2Config config, std::string cache_key,
                                                      OpenPhase phase, EntryRaceState& state) {
    auto ex = co_await asio::this_coro::executor;
    // An empty candidate list still gets a channel with one slot. The loop below then does not
    // run, and the race fails with kind other.
    auto ch = std::make_shared<MemberChannel>(ex, std::max<std::size_t>(candidates.size(), 1));
    TaskGroup members;
    const DecidedOnExit race;  // destroyed first: decided before the members are aborted
    for (const auto& c : candidates)
        members.add(runtime::spawn_task(
            ex, race_member_task(ch, c, cache_key, source, config, phase, &state, race.decided)));

    std::vector<std::string> failures;
    // Starts true and is cleared by the first failure that is not a refusal. One time-out among
    // three refusals is enough to make the whole error kind other.
    bool all_refused = true;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto done = co_await ch->async_receive(asio::use_awaitable);
        if (!done.result) {
            failures.push_back("join:" + done.task_failure);
            // An exception says nothing about a refusal, so it counts against one.
            all_refused = false;
            continue;
        }
        auto& r = *done.result;
        if (!r) {
            all_refused = all_refused && is_refusal(r.error());
            failures.push_back(done.candidate + ": " + r.error().text);
            continue;
        }
        // Set before the abort: a loser whose carrier comes up before its abort lands must already
        // find the race decided.
        race.decided->store(true, std::memory_order_release);
        members.abort_all();
        // The failures gathered so far give the failed count; members that were still running
        // appear in neither count.
        co_return RaceOutcome{
            std::move(r->stream), std::move(done.candidate), r->ready_time, 1, failures.size(), r->retain};
    }
    // The emptiness check matters because all_refused is still true when no candidate ran. With a
    // refusal from a:1 and a time-out from b:2, the text lists "a:1: ..." and "b:2: ..." in the
    // order they ended, and the kind is other.
    co_return fail(all_refused && !failures.empty() ? ErrorKind::ConnectionRefused : ErrorKind::Other,
                   fmt::format("entry ready race failed: {}", fmt::join(failures, ",")));
}

asio::awaitable<Result<ReadyStream>> open_ready_stream(SharedOvra2Config config, Clock::duration limit,
                                                       bool probe, EntryRaceState& state, OpenPhase phase) {
    // A phase is needed even when the caller passes none, because the log lines below read it
    // after the opening has ended or been dropped. All attempts of a race share it, so it does not
    // point to one candidate.
    if (!phase) phase = new_open_phase();
    const auto start = Clock::now();
    // Read now because config is moved into the opening next.
    const auto node = config->node_id;
    auto inner = open_ready_inner(std::move(config), probe, phase, &state);
    // The result has two layers: the outer one fails only on the time limit, the inner one carries
    // the opening's own outcome. An opening dropped at the limit never reaches its
    // record_race_failure call, so the time-out itself does not cool the key.
    auto r = co_await runtime::with_timeout(std::move(inner), limit);
    const auto elapsed = whole_ms(Clock::now() - start);
    const auto phase_name = open_phase_name(phase->load(std::memory_order_relaxed));
    if (!r) {
        TLOG_WARN(kPoolLog, "[Ovra2Pool] open_ready timeout node={} phase={} timeoutMs={} elapsedMs={}", node,
                  phase_name, whole_ms(limit), elapsed);
        co_return fail(ErrorKind::TimedOut,
                       fmt::format("ovra2 open_ready_stream timeout after {}ms", whole_ms(limit)));
    }
    if (!*r) {
        TLOG_WARN(kPoolLog, "[Ovra2Pool] open_ready err node={} phase={} elapsedMs={} err={}", node,
                  phase_name, elapsed, r->error().text);
        co_return fail(std::move(r->error()));
    }
    if (elapsed >= kSlowOpenLog.count())
        TLOG_INFO(kPoolLog, "[Ovra2Pool] open_ready slow node={} elapsedMs={}", node, elapsed);
    co_return std::move(**r);
}

}  // namespace tessel::ovra2
