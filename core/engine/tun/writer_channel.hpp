#pragma once
// The writer channel: every packet that goes into the adapter (NAT-rewritten TCP and DNS
// answers from the pump, UDP replies from the flows) travels through it to the one writer
// thread. Bounded (256 whole IPv4 packets), many senders, one receiver, for plain threads.
//
// The pump's send waits for room and says how long it waited; the UDP reply paths' send never
// waits. The receiver sees the end once every sender is gone and the queue is empty, or at once
// when it is interrupted (the stop of the engine). Packet buffers go back to the channel after
// they are written, and senders take them from there, so packets flow without an allocation
// each.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessel::engine::tun {

using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kWriterChannelCapacity = 256;

namespace detail {
struct WriterChannelState;
}

class WriterReceiver;

class WriterSender {
  public:
    WriterSender() = default;
    WriterSender(const WriterSender& o);
    WriterSender(WriterSender&& o) noexcept = default;
    WriterSender& operator=(WriterSender o) noexcept;
    ~WriterSender();
    void reset();
    explicit operator bool() const { return st_ != nullptr; }

    struct Sent {
        bool accepted = false;  // false only when the receiver is gone
        std::optional<std::chrono::steady_clock::duration> waited;  // set when it found no room at first
    };
    // Waits while the channel is full. The packet is consumed either way.
    Sent send(Packet packet);

    enum class TrySend { Sent, Full, Closed };
    // Never waits; the packet is taken only when it was sent.
    TrySend try_send(Packet& packet);

    // An empty buffer for the next packet, one already used when there is one.
    Packet take_buffer();

  private:
    friend std::pair<WriterSender, WriterReceiver> make_writer_channel(std::size_t);
    explicit WriterSender(std::shared_ptr<detail::WriterChannelState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::WriterChannelState> st_;
};

class WriterReceiver {
  public:
    WriterReceiver() = default;
    WriterReceiver(WriterReceiver&&) noexcept = default;
    WriterReceiver& operator=(WriterReceiver&& o) noexcept;
    WriterReceiver(const WriterReceiver&) = delete;
    WriterReceiver& operator=(const WriterReceiver&) = delete;
    ~WriterReceiver();

    // The next packet; none once every sender is gone and the queue is empty, or once
    // interrupted.
    std::optional<Packet> recv();
    // A packet that is already queued, without waiting.
    std::optional<Packet> try_recv();
    // Hands a written packet's buffer back for reuse.
    void recycle(Packet packet);

    // Makes the current and every later recv() return none; safe from any thread, also after the
    // receiver is gone.
    std::function<void()> interrupter() const;

    // Refuses further sends and discards what is queued; returns how many packets that was.
    std::size_t close();

  private:
    friend std::pair<WriterSender, WriterReceiver> make_writer_channel(std::size_t);
    explicit WriterReceiver(std::shared_ptr<detail::WriterChannelState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::WriterChannelState> st_;
};

std::pair<WriterSender, WriterReceiver> make_writer_channel(std::size_t capacity = kWriterChannelCapacity);

}  // namespace tessel::engine::tun
