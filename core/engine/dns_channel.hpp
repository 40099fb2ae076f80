#pragma once
// The result channel of one resolution or race: every upstream worker thread holds a sender,
// one receiver waits with a deadline. A wait ends at once as disconnected when every sender is
// gone and nothing is queued; a reply sent after the receiver is gone is dropped.
//
// Besides the replies the channel remembers whether any worker actually sent a query, so that
// a race whose workers all found the in-flight limit reached is told apart from one whose
// upstreams failed.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/dns_upstream.hpp"

namespace tessel::engine {

// How a race without an address ended: an upstream said the name has no address; upstreams
// were asked but failed or did not answer in time; no query was sent at all.
enum class ResolveFailure : std::uint8_t { NoSuchName, Transient, NotSent };

struct UpstreamReply {
    UpstreamResult result;
    std::string_view kind;  // static label of the worker ("primary", "sysdns", "doh", or empty)
};

class ReplyReceiver;

class ReplySender {
  public:
    ReplySender() = default;
    ReplySender(ReplySender&& o) noexcept : core_(std::move(o.core_)) {}
    ReplySender& operator=(ReplySender&& o) noexcept;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { release(); }

    // Another sender on the same channel.
    ReplySender clone() const;
    // A send to a channel whose receiver is gone is dropped.
    void send(UpstreamReply reply);
    // Marks that this worker sent a query upstream.
    void note_query();
    void release();

  private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
    struct Core;
    explicit ReplySender(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
    friend class ReplyReceiver;
};

class ReplyReceiver {
  public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class WaitEnd : std::uint8_t { Deadline, Disconnected };

    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
    ~ReplyReceiver();

    // Blocks the calling thread.
    std::expected<UpstreamReply, WaitEnd> recv_until(Deadline deadline);
    // Suspends the calling coroutine instead.
    boost::asio::awaitable<std::expected<UpstreamReply, WaitEnd>> async_recv_until(Deadline deadline);

    // How the race failed, from the replies received so far and the queries noted.
    ResolveFailure failure() const;

  private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
    explicit ReplyReceiver(std::shared_ptr<ReplySender::Core> core) : core_(std::move(core)) {}
    std::expected<UpstreamReply, WaitEnd> take(UpstreamReply reply);
    std::shared_ptr<ReplySender::Core> core_;
    bool denied_ = false;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

}  // namespace tessel::engine
