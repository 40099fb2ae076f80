#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ovra/trust_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace tessel::ovra {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

CertPtr first_certificate(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return nullptr;
    CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Whether `cert` chains to an anchor of the store; validity periods are not the point here.
bool verifies(X509_STORE* store, X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

class TrustStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trust-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ca_ = std::make_unique<testing_support::TestCa>(dir_ / "ca");
        if (const char* old = std::getenv(kExtraCaVariable)) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            ::setenv(kExtraCaVariable, saved_->c_str(), 1);
        else
            ::unsetenv(kExtraCaVariable);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::unique_ptr<testing_support::TestCa> ca_;
    std::optional<std::string> saved_;
};

TEST_F(TrustStoreTest, SystemAnchorsAlwaysExtraFileWhenUsable) {
    const std::string ca_text = read_text(ca_->ca_pem());
    write_text(dir_ / "garbage.pem", "this is not a certificate\n");
    write_text(dir_ / "key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    write_text(dir_ / "damaged.pem",
               ca_text + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    write_text(dir_ / "broken-only.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    write_text(dir_ / "key-and-ca.pem",
               "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + ca_text);

    struct Case {
        const char* name;
        std::optional<fs::path> extra;  // empty: the variable is unset
        bool trusts_test_ca;
        const char* warning;  // part of the one warning line, null for none
    };
    const Case cases[] = {
        {"unset", std::nullopt, false, nullptr},
        {"valid", ca_->ca_pem(), true, nullptr},
        {"valid after a key block", dir_ / "key-and-ca.pem", true, nullptr},
        {"missing", dir_ / "missing.pem", false, "cannot be read (No such file or directory"},
        {"a directory", dir_, false, "cannot be read (Is a directory"},
        {"garbage", dir_ / "garbage.pem", false,
         "holds no certificate; only the system trust anchors are used"},
        {"no certificate block", dir_ / "key-only.pem", false, "holds no certificate"},
        {"only a damaged block", dir_ / "broken-only.pem", false, "holds no readable certificate (error:"},
        {"damaged after one", dir_ / "damaged.pem", true, "is damaged after 1 certificate(s)"},
    };

    const CertPtr test_ca = first_certificate(ca_->ca_pem());
    ASSERT_TRUE(test_ca);
    const CertPtr system_root = first_certificate(X509_get_default_cert_file());
    const bool check_log = LogCapture::active();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.extra)
            ::setenv(kExtraCaVariable, c.extra->c_str(), 1);
        else
            ::unsetenv(kExtraCaVariable);
        const std::string path = c.extra ? c.extra->string() : "";
        const auto warned = [&] {
            return c.extra ? LogCapture::lines_with(path + " ") : std::vector<std::string>{};
        };

        for (int build = 0; build < 2; ++build) {
            const StorePtr store(build_root_store());
            ASSERT_TRUE(store);
            EXPECT_EQ(verifies(store.get(), test_ca.get()), c.trusts_test_ca);
            if (system_root) {
                EXPECT_TRUE(verifies(store.get(), system_root.get()));
            }
            if (!check_log) continue;
            // Reported on the first build only, however often the file is read again.
            const auto lines = warned();
            ASSERT_EQ(lines.size(), c.warning ? 1u : 0u);
            if (c.warning) {
                EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
                EXPECT_NE(lines[0].find("BRENLOW_EXTRA_CA file " + path + " "), std::string::npos)
                    << lines[0];
                EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            }
        }
    }
    if (!system_root) GTEST_SKIP() << "no system CA bundle at " << X509_get_default_cert_file();
}

TEST_F(TrustStoreTest, ContextVerifiesWithTheSameAnchors) {
    ::setenv(kExtraCaVariable, ca_->ca_pem().c_str(), 1);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    set_trust_anchors(ctx);
    const CertPtr test_ca = first_certificate(ca_->ca_pem());
    EXPECT_TRUE(verifies(SSL_CTX_get_cert_store(ctx), test_ca.get()));
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tessel::ovra
