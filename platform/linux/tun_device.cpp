#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "cpu_mask.hpp"
#include "owned_fd.hpp"
#include "platform/command_runner.hpp"
#include "tun_driver.hpp"

namespace platform {

namespace {

// The largest IPv4 packet; a tun interface's MTU cannot exceed it either.
constexpr std::size_t kMaxPacket = 65535;
// Ring sizes the driver accepts: a power of two in this range.
constexpr std::uint32_t kMinRingCapacity = 0x20000;
constexpr std::uint32_t kMaxRingCapacity = 0x4000000;
// Every read and write of a created adapter carries this header: with it the kernel hands over
// and takes TCP in segments of up to 64 KiB rather than one per MTU, which saves a system call
// and a pass through the stack per packet.
// The layout of the kernel's virtio_net_hdr, in host byte order (its header does not build as
// C++ beside the others here).
struct VnetHeader {
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t hdr_len;
    std::uint16_t gso_size;
    std::uint16_t csum_start;
    std::uint16_t csum_offset;
};
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoTcpv4 = 1;
constexpr std::size_t kVnetHeader = sizeof(VnetHeader);
static_assert(kVnetHeader == 10);
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;
constexpr std::size_t kTcpProto = 6;

// The ring's capacity becomes the kernel's queue of packets waiting for us, counted in packets
// of this size (2048 packets for the engine's 4 MiB).
constexpr std::uint32_t kQueuedPacketSize = 2048;

tessel::IoError prefixed(std::string_view prefix, int err) {
    auto e = tessel::IoError::from_errno(err);
    e.text = std::string(prefix) + ": " + e.text;
    return e;
}

bool valid_interface_name(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string_view::npos;
}

ifreq tun_request(std::string_view name, short flags) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = flags;
    return ifr;
}

// Attaches a fresh /dev/net/tun descriptor to the tun interface `name` (creating it unless
// IFF_TUN_EXCL forbids that); the errno value on failure.
std::expected<Fd, int> attach(std::string_view name, short flags) {
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    auto ifr = tun_request(name, flags);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return std::unexpected(errno);
    return fd;
}

// Interface requests go through a socket made with the adapter, so they reach the adapter's
// network namespace whichever thread makes them later.
std::expected<Fd, int> control_socket() {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return std::unexpected(errno);
    return s;
}

int interface_ioctl(const Fd& control, unsigned long request, ifreq& ifr) {
    return ::ioctl(control.get(), request, &ifr) == 0 ? 0 : errno;
}

int bring_up(const Fd& control, std::string_view name) {
    ifreq ifr = tun_request(name, 0);
    if (int err = interface_ioctl(control, SIOCGIFFLAGS, ifr); err != 0) return err;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return interface_ioctl(control, SIOCSIFFLAGS, ifr);
}

std::expected<std::uint32_t, int> index_of(const Fd& control, std::string_view name) {
    ifreq ifr = tun_request(name, 0);
    if (int err = interface_ioctl(control, SIOCGIFINDEX, ifr); err != 0) return std::unexpected(err);
    return static_cast<std::uint32_t>(ifr.ifr_ifindex);
}

// Every packet written into a tun interface runs through the system's receive path (the TCP of
// both the application and the SystemTCP listener) on the writing thread, so one writer
// thread became the limit of the connection rate. Receive steering hands that work to the
// CPUs this process may run on, by flow, so each flow keeps its order. Best effort: the
// interface works the same without it. The interface view of /sys may be of another network
// namespace than the adapter's (a thread that only entered the namespace); the index shows it.
void spread_receive_work(std::string_view name, std::uint32_t ifindex) {
    const std::string base = "/sys/class/net/" + std::string(name);
    std::ifstream index_file(base + "/ifindex");
    std::uint32_t seen = 0;
    if (!(index_file >> seen) || seen != ifindex) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    std::vector<bool> cpus(CPU_SETSIZE, false);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        cpus[static_cast<std::size_t>(i)] = CPU_ISSET(i, &allowed);
    std::ofstream mask(base + "/queues/rx-0/rps_cpus");
    mask << cpu_mask_text(cpus);
}

std::array<std::uint8_t, 16> random_guid() {
    std::array<std::uint8_t, 16> g{};
    std::size_t got = 0;
    while (got < g.size()) {
        const auto n = ::getrandom(g.data() + got, g.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        // getrandom only fails on EINTR once the pool is ready.
    }
    g[6] = static_cast<std::uint8_t>((g[6] & 0x0f) | 0x40);  // version 4
    g[8] = static_cast<std::uint8_t>((g[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return g;
}

// One's complement sum of `bytes` in host order, 32 bits at a time (RFC 1071: the order of the
// words does not change the sum).
std::uint64_t host_order_sum(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
    for (; n >= 4; p += 4, n -= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        std::uint8_t last[2] = {p[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    return sum;
}

// A packet the kernel left for the device to finish: the field at start + offset holds the
// pseudo header's sum; the packet leaves here with its complete checksum, as without offloads.
void complete_checksum(std::uint8_t* packet, std::size_t length, std::size_t start, std::size_t offset) {
    if (start + offset + 2 > length) return;
    std::uint64_t sum = host_order_sum(packet + start, length - start, 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const auto folded = static_cast<std::uint16_t>(~sum);
    std::memcpy(packet + start + offset, &folded, 2);
}

class LinuxTunAdapter final : public TunAdapter {
  public:
    LinuxTunAdapter(std::shared_ptr<AdapterLibrary> library, std::string name, std::uint32_t ifindex, Fd fd,
                    Fd control, bool created, bool vnet)
        : library_(std::move(library)),
          name_(std::move(name)),
          ifindex_(ifindex),
          guid_(random_guid()),
          fd_(std::move(fd)),
          control_(std::move(control)),
          created_(created),
          vnet_(vnet) {}

    ~LinuxTunAdapter() override {
        // The adapter's DNS server goes with it, as it does on Windows; resolvectl needs the link.
        if (created_) (void)restore_adapter_dns(name_);
        // A persistent interface (a stale one we opened) would outlive the descriptor.
        ::ioctl(fd_.get(), TUNSETPERSIST, 0);
    }

    const std::string& name() const override { return name_; }
    std::uint64_t luid() const override { return ifindex_; }
    std::uint32_t ifindex() const override { return ifindex_; }
    std::array<std::uint8_t, 16> guid() const override { return guid_; }

    int fd() const { return fd_.get(); }
    const Fd& control() const { return control_; }
    bool vnet() const { return vnet_; }
    // One session at a time, as the driver allows.
    bool claim_session() { return !session_.exchange(true); }
    void release_session() { session_.store(false); }

  private:
    std::shared_ptr<AdapterLibrary> library_;
    std::string name_;
    std::uint32_t ifindex_;
    std::array<std::uint8_t, 16> guid_;
    Fd fd_;
    Fd control_;
    bool created_;
    bool vnet_;
    std::atomic<bool> session_{false};
};

class LinuxTunSession final : public TunSession {
  public:
    LinuxTunSession(std::shared_ptr<LinuxTunAdapter> adapter, Fd shutdown)
        : adapter_(std::move(adapter)),
          shutdown_(std::move(shutdown)),
          vnet_(adapter_->vnet() ? kVnetHeader : 0),
          scratch_(kMaxPacket + vnet_) {}
    ~LinuxTunSession() override { adapter_->release_session(); }

    // Called by one receiving thread only: the scratch buffer is its own.
    tessel::Result<Receive> try_receive(std::vector<std::uint8_t>& buffer) override {
        for (;;) {
            const auto n = ::read(adapter_->fd(), scratch_.data(), scratch_.size());
            if (n > 0) {
                const auto size = static_cast<std::size_t>(n);
                std::uint8_t* packet = scratch_.data() + std::min(vnet_, size);
                const std::size_t length = size - std::min(vnet_, size);
                if (vnet_ && size >= vnet_) {
                    VnetHeader h;
                    std::memcpy(&h, scratch_.data(), sizeof h);
                    if (h.flags & kNeedsChecksum) complete_checksum(packet, length, h.csum_start, h.csum_offset);
                }
                // Within the caller's capacity this copies without allocating.
                buffer.assign(packet, packet + length);
                return Receive::Packet;
            }
            if (n == 0 || errno == EAGAIN) return Receive::Empty;
            if (errno != EINTR) return tessel::fail(tessel::IoError::from_errno(errno));
        }
    }

    tessel::Status wait_readable() override {
        for (;;) {
            pollfd fds[2] = {{adapter_->fd(), POLLIN, 0}, {shutdown_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return tessel::fail(tessel::IoError::from_errno(errno));
            }
            // Packets win over a shutdown set at the same time, which stays set for the next wait.
            // An error state of the descriptor shows in the next receive.
            if (fds[0].revents != 0) return {};
            if (fds[1].revents == 0) continue;
            std::uint64_t count = 0;
            if (::read(shutdown_.get(), &count, sizeof count) == sizeof count)
                return tessel::fail(tessel::ErrorKind::Interrupted, "shutdown");
            // Another waiter took the event: it wakes one wait only.
            if (errno != EAGAIN && errno != EINTR) return tessel::fail(tessel::IoError::from_errno(errno));
        }
    }

    tessel::Status send(std::span<const std::uint8_t> packet) override {
        VnetHeader h{};
        if (vnet_) describe_segments(packet, h);
        iovec parts[2] = {{&h, vnet_}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        const auto whole = static_cast<ssize_t>(vnet_ + packet.size());
        for (;;) {
            const auto n = ::writev(adapter_->fd(), vnet_ ? parts : parts + 1, vnet_ ? 2 : 1);
            if (n == whole) return {};
            if (n >= 0) return tessel::fail(tessel::ErrorKind::WriteZero, "packet written in part");
            if (errno != EINTR) return tessel::fail(tessel::IoError::from_errno(errno));
        }
    }

    tessel::Status set_shutdown() override {
        const std::uint64_t one = 1;
        for (;;) {
            if (::write(shutdown_.get(), &one, sizeof one) == sizeof one) return {};
            if (errno != EINTR) return tessel::fail(tessel::IoError::from_errno(errno));
        }
    }

  private:
    // A TCP packet longer than the MTU (a segment the pump took whole from the kernel) is marked
    // for segmentation at the MTU, so that it also leaves by a forwarding route; shorter ones and
    // anything else go as they are. Checksums are complete, so nothing is left to finish.
    void describe_segments(std::span<const std::uint8_t> packet, VnetHeader& h) {
        if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != kTcpProto) return;
        if (packet.size() > mtu_) {
            // Asked again for every long packet: a raised MTU is seen at once.
            ifreq ifr = tun_request(adapter_->name(), 0);
            if (interface_ioctl(adapter_->control(), SIOCGIFMTU, ifr) == 0 && ifr.ifr_mtu > 0)
                mtu_ = static_cast<std::size_t>(ifr.ifr_mtu);
            if (packet.size() <= mtu_) return;
        }
        const std::size_t ip = std::size_t{packet[0] & 0x0Fu} * 4;
        if (ip < 20 || ip + 20 > packet.size()) return;
        const std::size_t headers = ip + std::size_t{packet[ip + 12]} / 16 * 4;
        if (headers + 1 >= mtu_ || headers > packet.size()) return;
        h.gso_type = kGsoTcpv4;
        h.hdr_len = static_cast<std::uint16_t>(headers);
        h.gso_size = static_cast<std::uint16_t>(mtu_ - headers);
    }

    std::shared_ptr<LinuxTunAdapter> adapter_;
    Fd shutdown_;
    const std::size_t vnet_;  // bytes of offload header on each read and write
    std::size_t mtu_ = 0;     // the writer's last look at the adapter's MTU
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

tessel::Result<std::shared_ptr<TunAdapter>> create_tun_adapter(std::shared_ptr<AdapterLibrary> library,
                                                               std::string_view name, std::string_view) {
    constexpr std::string_view kFailed = "Failed to create adapter";
    if (!library)
        return tessel::fail(tessel::ErrorKind::InvalidInput, std::string(kFailed) + ": no driver library");
    if (!valid_interface_name(name)) return tessel::fail(prefixed(kFailed, EINVAL));
    // A run that was killed could not put back the resolver setting it made for this adapter.
    (void)restore_adapter_dns(std::string(name));

    // Not persistent: the kernel removes the interface when its last descriptor closes, also when
    // the process is killed.
    auto control = control_socket();
    if (!control) return tessel::fail(prefixed(kFailed, control.error()));
    auto fd = attach(name, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR);
    if (!fd) return tessel::fail(prefixed(kFailed, fd.error()));
    // Without the offloads the header still comes, describing plain packets.
    (void)::ioctl(fd->get(), TUNSETOFFLOAD, kOffloads);
    const auto ifindex = index_of(*control, name);
    if (!ifindex) return tessel::fail(tessel::IoError::from_errno(ifindex.error()));
    if (int err = bring_up(*control, name); err != 0) return tessel::fail(tessel::IoError::from_errno(err));
    spread_receive_work(name, *ifindex);
    return std::make_shared<LinuxTunAdapter>(std::move(library), std::string(name), *ifindex, std::move(*fd),
                                             std::move(*control), true, true);
}

tessel::Result<std::shared_ptr<TunAdapter>> open_tun_adapter(std::shared_ptr<AdapterLibrary> library,
                                                             std::string_view name) {
    constexpr std::string_view kFailed = "WintunOpenAdapter failed";
    if (!library)
        return tessel::fail(tessel::ErrorKind::InvalidInput, std::string(kFailed) + ": no driver library");
    const std::string owned(name);
    const auto not_found = [&] {
        if (auto* driver = dynamic_cast<TunDriver*>(library.get()))
            driver->log(0, "Failed to find matching adapter name");
        return tessel::fail(tessel::ErrorKind::NotFound, std::string(kFailed));
    };
    auto control = control_socket();
    if (!control) return tessel::fail(prefixed(kFailed, control.error()));
    if (!valid_interface_name(name) || !index_of(*control, name)) return not_found();

    auto fd = attach(name, IFF_TUN | IFF_NO_PI);
    if (!fd) return tessel::fail(prefixed(kFailed, fd.error()));
    // An interface that nobody holds is persistent. Without the flag the attach made a new one
    // because the old one went in the meantime; closing the descriptor removes it again.
    ifreq ifr{};
    if (::ioctl(fd->get(), TUNGETIFF, &ifr) != 0) return tessel::fail(prefixed(kFailed, errno));
    if ((ifr.ifr_flags & IFF_PERSIST) == 0) return not_found();
    const auto ifindex = index_of(*control, name);
    if (!ifindex) return tessel::fail(tessel::IoError::from_errno(ifindex.error()));
    return std::make_shared<LinuxTunAdapter>(std::move(library), owned, *ifindex, std::move(*fd),
                                             std::move(*control), false, false);
}

tessel::Result<std::shared_ptr<TunSession>> start_tun_session(std::shared_ptr<TunAdapter> adapter,
                                                              std::uint32_t capacity) {
    constexpr std::string_view kFailed = "WintunStartSession failed";
    auto tun = std::dynamic_pointer_cast<LinuxTunAdapter>(adapter);
    if (!tun)
        return tessel::fail(tessel::ErrorKind::InvalidInput, std::string(kFailed) + ": not a tun adapter");
    if (capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)) != 0)
        return tessel::fail(prefixed(kFailed, EINVAL));
    if (!tun->claim_session()) return tessel::fail(prefixed(kFailed, EBUSY));
    // From here on a failure lets the claim go again with the adapter's hold.
    struct Claim {
        LinuxTunAdapter* adapter;
        ~Claim() {
            if (adapter) adapter->release_session();
        }
    } claim{tun.get()};

    const int flags = ::fcntl(tun->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(tun->fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return tessel::fail(prefixed(kFailed, errno));
    ifreq ifr = tun_request(tun->name(), 0);
    ifr.ifr_qlen = static_cast<int>(capacity / kQueuedPacketSize);
    if (int err = interface_ioctl(tun->control(), SIOCSIFTXQLEN, ifr); err != 0)
        return tessel::fail(prefixed(kFailed, err));
    Fd shutdown(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (shutdown.get() < 0) return tessel::fail(prefixed(kFailed, errno));
    claim.adapter = nullptr;
    return std::make_shared<LinuxTunSession>(std::move(tun), std::move(shutdown));
}

}  // namespace platform
