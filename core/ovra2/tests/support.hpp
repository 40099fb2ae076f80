#pragma once
// What the tests of this library share: a test CA that the client trusts through
// BRENLOW_EXTRA_CA, TLS server contexts, captured log lines, and a runtime helper.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "ovra2/client_config.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/runtime.hpp"
#include "support/test_ca.hpp"
#include "support/log_capture.hpp"

namespace ovra2_test {

namespace fs = std::filesystem;

// One CA for the whole test program: the client's TLS configurations are built once per
// process, so the extra trust anchor must be in place before the first of them.
class Pki {
  public:
    static Pki& get() {
        static Pki* pki = [] {
            auto* made = new Pki();
            // Left alive for the whole program (tests on other threads use it); its files go at exit.
            std::atexit([] {
                std::error_code ignored;
                fs::remove_all(get().dir_, ignored);
            });
            return made;
        }();
        return *pki;
    }

    const testing_support::LeafFiles& node_leaf() const { return node_; }
    // Issued by a CA nobody trusts.
    const testing_support::LeafFiles& stranger_leaf() const { return stranger_; }
    const fs::path& ca_pem() const { return trusted_.ca_pem(); }
    const fs::path& dir() const { return dir_; }

  private:
    Pki()
        : dir_(fs::temp_directory_path() / ("brl-ovra2-test-" + std::to_string(::getpid()))),
          trusted_(dir_ / "trusted"),
          stranger_ca_(dir_ / "stranger") {
        node_ =
            trusted_.issue("node", {"node.test", "probe.test", "localhost"},
                           {"127.0.0.1", "127.0.0.2", "127.0.0.3", "10.77.0.1", "10.77.0.2", "10.77.0.3"});
        stranger_ = stranger_ca_.issue("stranger", {"node.test"}, {"127.0.0.1"});
        ::setenv("BRENLOW_EXTRA_CA", trusted_.ca_pem().c_str(), 1);
    }
    fs::path dir_;
    testing_support::TestCa trusted_;
    testing_support::TestCa stranger_ca_;
    testing_support::LeafFiles node_;
    testing_support::LeafFiles stranger_;
};

std::shared_ptr<boost::asio::ssl::context> server_tls_context(const testing_support::LeafFiles& leaf);

// The ALPN protocols a client offered, as "h2,http/1.1" (empty: none), recorded per context.
std::string offered_alpn(boost::asio::ssl::context& ctx);

inline tessel::ovra2::EdgeKey test_psk() {
    tessel::ovra2::EdgeKey k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(0x40 + i);
    return k;
}

// A client configuration for one node at `server` with the test key and password "pw".
tessel::ovra2::Ovra2ClientConfig test_config(std::string server, tessel::ovra2::CarrierKind carrier,
                                             std::vector<std::string> entries = {});

// Waits up to `limit` for something another thread does. The answer is the one seen: a count that
// moves on (a pool's queue under a maintenance tick) is not asked again to be reported otherwise.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

using testing_support::LogCapture;

}  // namespace ovra2_test
