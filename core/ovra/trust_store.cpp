#include "ovra/trust_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "runtime/io_error.hpp"
#include "runtime/log.hpp"

namespace tessel::ovra {
namespace {

constexpr const char* kTlsLog = "tessel::tls";

// A CA bundle is a few hundred kilobytes; anything far larger (a device, a wrong file) is not
// read to the end.
constexpr std::size_t kMaxExtraFileBytes = 8u << 20;

std::string openssl_error_text(unsigned long code) {
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Result<std::string> read_extra_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxExtraFileBytes) {
            ::close(fd);
            return fail(ErrorKind::InvalidData, fmt::format("larger than {} bytes", kMaxExtraFileBytes));
        }
    }
    ::close(fd);
    return bytes;
}

struct PemLoad {
    std::size_t added = 0;
    unsigned long damage = 0;  // the library error that stopped the reading, 0 at a clean end
};

// Every certificate block of the text, in order; blocks of other kinds (keys) are skipped.
PemLoad add_pem_certificates(X509_STORE* store, const std::string& pem) {
    PemLoad out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        out.damage = ERR_peek_last_error();
        ERR_clear_error();
        return out;
    }
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++out.added;
        X509_free(cert);
    }
    // Running out of blocks reads as "no start line"; any other error is a block that did not parse.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        out.damage = last;
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

// The first problem with a path is worth a line; the same file read again for the next
// configuration would only repeat it.
bool first_report_for(const std::string& path) {
    static std::mutex mu;
    static std::set<std::string> reported;
    std::lock_guard lock(mu);
    return reported.insert(path).second;
}

void add_extra_anchors(X509_STORE* store, const std::string& path) {
    constexpr std::string_view kSystemOnly = "only the system trust anchors are used";
    std::string problem;
    if (auto bytes = read_extra_file(path.c_str()); !bytes) {
        problem = fmt::format("cannot be read ({}); {}", bytes.error().text, kSystemOnly);
    } else if (const PemLoad load = add_pem_certificates(store, *bytes); load.added == 0) {
        problem = load.damage == 0 ? fmt::format("holds no certificate; {}", kSystemOnly)
                                   : fmt::format("holds no readable certificate ({}); {}",
                                                 openssl_error_text(load.damage), kSystemOnly);
    } else if (load.damage != 0) {
        problem = fmt::format(
            "is damaged after {} certificate(s) ({}); those are used with the system trust anchors",
            load.added, openssl_error_text(load.damage));
    }
    if (!problem.empty() && first_report_for(path))
        TLOG_WARN(kTlsLog, "[TLS] {} file {} {}", kExtraCaVariable, path, problem);
}

}  // namespace

X509_STORE* build_root_store() {
    X509_STORE* store = X509_STORE_new();
    if (!store) throw std::bad_alloc();
    if (X509_STORE_set_default_paths(store) != 1) {
        static std::atomic<bool> reported{false};
        const std::string reason = openssl_error_text(ERR_peek_last_error());
        if (!reported.exchange(true)) TLOG_WARN(kTlsLog, "[TLS] system trust store unavailable: {}", reason);
    }
    ERR_clear_error();
    if (const char* extra = std::getenv(kExtraCaVariable); extra && *extra) add_extra_anchors(store, extra);
    return store;
}

void set_trust_anchors(SSL_CTX* ctx) {
    SSL_CTX_set_cert_store(ctx, build_root_store());
}

}  // namespace tessel::ovra
