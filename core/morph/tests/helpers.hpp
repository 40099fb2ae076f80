#pragma once
// What the tests of this library share: hex vectors, captured log lines, a test CA trusted
// through BRENLOW_EXTRA_CA, and running coroutines on a strand of a runtime.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "crypto/bytes.hpp"
#include "morph/tls.hpp"
#include "net/target.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/runtime.hpp"
#include "support/netns.hpp"
#include "support/test_ca.hpp"
#include "support/log_capture.hpp"

namespace tessel::morph::testing {

// A test's "host:port" as the typed target a dial takes.
inline tessel::net::Target target_of(std::string_view text) {
    auto target = tessel::net::Target::parse(text);
    if (!target) throw std::invalid_argument("not a target: " + std::string(text));
    return *target;
}

inline tessel::Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    tessel::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    const auto b = hex(text);
    if (b.size() != N) throw std::invalid_argument("wrong vector length");
    std::array<std::uint8_t, N> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

inline tessel::Bytes bytes_of(std::string_view s) {
    return tessel::Bytes(s.begin(), s.end());
}

using testing_support::LogCapture;

// A test CA in a fresh folder, with one leaf for the node names the tests use, trusted by the
// client through the setting (production keeps verifying against the system store only).
struct TrustedCa {
    std::filesystem::path dir;
    std::unique_ptr<testing_support::TestCa> ca;
    testing_support::LeafFiles leaf;

    TrustedCa() {
        char tmpl[] = "/tmp/morph-ca-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        ca = std::make_unique<testing_support::TestCa>(dir);
        leaf = ca->issue("node", {"morph.test", "*.morph.test"}, {"127.0.0.1"});
        ::setenv(kExtraCaVariable, ca->ca_pem().c_str(), 1);
    }
    ~TrustedCa() {
        ::unsetenv(kExtraCaVariable);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Runs `make()` (a callable returning an awaitable) on a fresh strand and waits for it.
template <class F>
auto run_on_strand(runtime::Runtime& rt, F make) {
    auto fut =
        boost::asio::co_spawn(boost::asio::make_strand(rt.io()), std::move(make), boost::asio::use_future);
    return fut.get();
}

// A runtime whose worker threads (and so every socket they open) live in `ns`.
inline std::unique_ptr<runtime::Runtime> runtime_inside(const testing_support::NetNs& ns, unsigned workers) {
    std::unique_ptr<runtime::Runtime> rt;
    std::exception_ptr error;
    std::thread t([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open namespace " + ns.name());
            const int rc = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (rc != 0) throw std::runtime_error("cannot enter namespace " + ns.name());
            rt = std::make_unique<runtime::Runtime>(workers);
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    return rt;
}

}  // namespace tessel::morph::testing
