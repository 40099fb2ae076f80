/*
 * Builds a certificate authority with OpenSSL and issues server leaves from it. The constructor
 * makes a P-256 key and a self-signed certificate, writes both as PEM and keeps both handles until
 * destruction. Issuing a leaf reads those handles for the issuer's name, its key identifier and
 * the signature, then frees the leaf's own key and certificate once their files are written. A
 * certificate is signed last, because the signature covers the names and extensions set before it.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Identifier extensions are computed from this context: "hash" digests the subject's public
    // key and "keyid" copies the issuer's key identifier, so both certificates need their keys set
    // by now.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* c = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Starting an hour in the past tolerates a verifier whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + p.string());
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    auto* key = new_key();
    auto* cert = new_cert(key, "Brenlow Test CA", 1);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be on the CA before a leaf is issued, whose "keyid" extension copies it.
    add_ext(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    ca_pem_ = dir_ / "ca.pem";
    write_pem(ca_pem_, cert, nullptr);
    write_pem(dir_ / "ca.key", nullptr, key);
    ca_key_ = key;
    ca_cert_ = cert;
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

LeafFiles TestCa::issue(const std::string& stem, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses) {
    // One counter for all TestCa objects in the process; the first leaf gets 101, clear of the
    // CA's own 1.
    static long serial = 100;
    auto* ca_cert = static_cast<X509*>(ca_cert_);
    auto* ca_key = static_cast<EVP_PKEY*>(ca_key_);
    auto* key = new_key();
    auto* cert = new_cert(key, dns_names.empty() ? (ip_addresses.empty() ? stem : ip_addresses[0]) : dns_names[0],
                          ++serial);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    std::string san;
    for (auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (auto& i : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, san);
    add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid");
    X509_sign(cert, ca_key, EVP_sha256());
    LeafFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    write_pem(files.cert, cert, nullptr);
    write_pem(files.key, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace testing_support
