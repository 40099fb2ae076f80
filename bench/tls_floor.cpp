// tls_floor: what one short TLS 1.3 connection costs with the TLS library tessel uses, outside
// tessel. Client threads connect over loopback, resume the last session the server gave them
// (or make a full handshake with --full), check the certificate and the server name as tessel's
// TLS dials do, send a small request, read a small answer (and the session tickets before it) and
// close; server threads accept, answer and close. Blocking sockets and no event loop, so what is
// measured is the floor of a connection-per-request tunnel on this machine: the TCP and TLS work
// alone, per connection, on each side.
//
//   tls_floor [--clients N] [--servers N] [--seconds S] [--full]
//
// Prints connections per second, the CPU (user + system) per connection of the client and of the
// server threads, and the share of resumed handshakes. Run it in a network namespace of its own
// (`unshare -n`, then `ip link set lo up`) or anywhere loopback is free.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.hpp"

namespace {

constexpr const char* kName = "node.test";

struct Options {
    unsigned clients = 8;
    unsigned servers = 8;
    double seconds = 10;
    bool full = false;
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "tls_floor: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) die(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--clients") o.clients = static_cast<unsigned>(std::atoi(value()));
        else if (a == "--servers") o.servers = static_cast<unsigned>(std::atoi(value()));
        else if (a == "--seconds") o.seconds = std::atof(value());
        else if (a == "--full") o.full = true;
        else die("usage: tls_floor [--clients N] [--servers N] [--seconds S] [--full]");
    }
    if (o.clients == 0 || o.servers == 0 || o.seconds <= 0) die("counts and seconds must be positive");
    return o;
}

thread_local SSL_SESSION* saved_session = nullptr;

// A copy, as tessel keeps: the library marks a connection's own session unusable when the
// connection is freed without a close notification.
int keep_session(SSL*, SSL_SESSION* session) {
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) {
        if (saved_session) SSL_SESSION_free(saved_session);
        saved_session = copy;
    }
    return 0;
}

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Totals {
    std::mutex mu;
    double cpu = 0;
    std::uint64_t conns = 0;
    std::uint64_t resumed = 0;
    std::uint64_t failed = 0;
    void add(double c, std::uint64_t n, std::uint64_t r, std::uint64_t f) {
        std::lock_guard lock(mu);
        cpu += c;
        conns += n;
        resumed += r;
        failed += f;
    }
};

bool read_exact(SSL* ssl, char* buf, int n) {
    int got = 0;
    while (got < n) {
        const int r = SSL_read(ssl, buf + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

constexpr int kRequest = 96;
constexpr int kAnswer = 256;

void serve(int listener, SSL_CTX* ctx, const std::atomic<bool>& stop, Totals& totals) {
    const double start = thread_cpu_seconds();
    std::uint64_t n = 0, failed = 0;
    char buf[kAnswer] = {};
    while (!stop.load(std::memory_order_relaxed)) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const bool ok = SSL_accept(ssl) == 1 && read_exact(ssl, buf, kRequest) && SSL_write(ssl, buf, kAnswer) == kAnswer;
        if (ok) SSL_shutdown(ssl);
        ok ? ++n : ++failed;
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }
    totals.add(thread_cpu_seconds() - start, n, 0, failed);
}

void client(const sockaddr_in& at, SSL_CTX* ctx, bool full, std::chrono::steady_clock::time_point until, Totals& totals) {
    const double start = thread_cpu_seconds();
    std::uint64_t n = 0, resumed = 0, failed = 0;
    char buf[kAnswer] = {};
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd);
            ++failed;
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, kName);
        SSL_set1_host(ssl, kName);
        if (!full && saved_session) SSL_set_session(ssl, saved_session);
        const bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, buf, kRequest) == kRequest && read_exact(ssl, buf, kAnswer);
        if (ok) {
            ++n;
            if (SSL_session_reused(ssl)) ++resumed;
        } else {
            ++failed;
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }
    if (saved_session) SSL_SESSION_free(std::exchange(saved_session, nullptr));
    totals.add(thread_cpu_seconds() - start, n, resumed, failed);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    // ECDSA P-256 certificates, as the test nodes use, made for this run and removed after it.
    char dir_template[] = "/tmp/tls_floor.XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) die("no temporary folder");
    const std::filesystem::path dir(dir_template);
    testing_support::TestCa ca(dir);
    const auto leaf = ca.issue("node", {kName});

    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(server_ctx, leaf.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_ctx, leaf.key.c_str(), SSL_FILETYPE_PEM) != 1)
        die("server certificate failed");

    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
    if (SSL_CTX_load_verify_locations(client_ctx, ca.ca_pem().c_str(), nullptr) != 1) die("CA failed");
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(client_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client_ctx, keep_session);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        die("listen on loopback failed");
    // Accept waits end within a second once the run is over.
    timeval tick{1, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

    std::atomic<bool> stop{false};
    Totals server_totals, client_totals;
    std::vector<std::thread> servers, clients;
    for (unsigned i = 0; i < o.servers; ++i)
        servers.emplace_back(serve, listener, server_ctx, std::cref(stop), std::ref(server_totals));
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(o.seconds));
    for (unsigned i = 0; i < o.clients; ++i)
        clients.emplace_back(client, at, client_ctx, o.full, until, std::ref(client_totals));
    for (auto& t : clients)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : servers)
        t.join();

    const double n = static_cast<double>(client_totals.conns);
    std::printf("| handshakes | clients | servers | conn/s | client CPU us/conn | server CPU us/conn | resumed | failed |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %s | %u | %u | %.0f | %.0f | %.0f | %.1f %% | %llu |\n", o.full ? "full" : "resumed", o.clients,
                o.servers, n / elapsed, n > 0 ? client_totals.cpu / n * 1e6 : 0.0,
                server_totals.conns > 0 ? server_totals.cpu / static_cast<double>(server_totals.conns) * 1e6 : 0.0,
                n > 0 ? 100.0 * static_cast<double>(client_totals.resumed) / n : 0.0,
                static_cast<unsigned long long>(client_totals.failed + server_totals.failed));

    ::close(listener);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    std::filesystem::remove_all(dir);
    return client_totals.conns > 0 ? 0 : 1;
}
