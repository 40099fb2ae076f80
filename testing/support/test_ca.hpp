#pragma once
// A certificate authority made at test time (never a committed key): a CA certificate and
// leaf certificates for names and addresses, written as PEM files into a folder.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct LeafFiles {
    std::filesystem::path cert;  // leaf certificate (PEM)
    std::filesystem::path key;   // its private key (PEM)
};

class TestCa {
public:
    // Creates the CA under `dir` (ca.pem, ca.key).
    explicit TestCa(std::filesystem::path dir);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& ca_pem() const { return ca_pem_; }
    // A leaf for DNS names and IP addresses ("127.0.0.1"); files named <stem>.pem / <stem>.key.
    LeafFiles issue(const std::string& stem, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {});

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_pem_;
    void* ca_key_ = nullptr;   // EVP_PKEY*
    void* ca_cert_ = nullptr;  // X509*
};

}  // namespace testing_support
