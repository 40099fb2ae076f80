/*
 * Turns the text of a subscription body into readable configuration, whether it arrives plain or
 * as base64 over AES-256-GCM. decodeSubscriptionBody decides which it is and picks the keys: first
 * one derived from the token with hkdfSha256, then the key material itself. configCipherDecrypt
 * opens the data with one given key and reports failure as a value, which lets the second key be
 * tried.
 */
#include "account/subscription_cipher.hpp"

#include <span>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/stored_values.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

// The view does not own its bytes; the QByteArray must stay alive and unchanged while the view is
// in use.
tessel::ByteView view(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

constexpr qsizetype kNonceSize = 12;
constexpr qsizetype kTagSize = 16;

}  // namespace

// Gives 32 bytes, the key length of AES-256, or an empty array on failure, which is why the caller
// checks the size.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info) {
    auto out = tessel::crypto::hkdf_sha256(view(ikm), view(salt), view(info), 32);
    if (!out) return {};
    return QByteArray(reinterpret_cast<const char*>(out->data()), static_cast<qsizetype>(out->size()));
}

std::expected<QString, CipherFailure> configCipherDecrypt(const QByteArray& key, const QByteArray& data) {
    if (data.size() < kNonceSize + kTagSize) {
        return std::unexpected(CipherFailure{isChineseLocale(QLocale::system())
                                                 ? QStringLiteral("配置解析失败，请重试")
                                                 : QStringLiteral("Config parsing failed, please retry"),
                                             true});
    }
    // The data is the nonce followed by the sealed part, which includes the tag: 40 bytes split
    // into a 12-byte nonce and 28 sealed bytes, 12 of them text.
    const QByteArray nonce = data.left(kNonceSize);
    const QByteArray sealed = data.mid(kNonceSize);
    auto plain = tessel::crypto::aead_open(tessel::crypto::AeadAlgorithm::Aes256Gcm, view(key), view(nonce),
                                           view(sealed));
    if (!plain) return std::unexpected(CipherFailure{QString::fromStdString(plain.error().text)});
    auto text = decodeUtf8Strict(
        QByteArray(reinterpret_cast<const char*>(plain->data()), static_cast<qsizetype>(plain->size())));
    if (!text) return std::unexpected(CipherFailure{QStringLiteral("invalid UTF-8 in decrypted body")});
    return *text;
}

std::expected<QString, QString> decodeSubscriptionBody(const QString& text, const QString& token,
                                                       const QByteArray& keyMaterial) {
    // Plain JSON is known by its first character, so the text must come in trimmed, as
    // parseSubscriptionBody passes it.
    if (text.startsWith('{') || text.startsWith('[')) return text;
    const QString prefix = QStringLiteral("Subscription decryption failed: ");
    const auto decoded = decodeBase64(text);
    if (!decoded) return std::unexpected(prefix + "invalid base64");
    // 28 bytes or fewer leave no room for ciphertext beside nonce and tag, so the original text is
    // returned for the caller's parser to judge. The key size is checked only after this, so plain
    // bodies need no key material.
    if (decoded->size() <= kNonceSize + kTagSize) return text;
    if (keyMaterial.size() != 32)
        return std::unexpected(prefix + "subscription key material is not configured");
    if (!token.isEmpty()) {
        const QByteArray key = hkdfSha256(keyMaterial, token.toUtf8(), QByteArrayLiteral("ovra-sub-v2"));
        if (key.size() != 32) return std::unexpected(prefix + "key derivation failed");
        // GCM checks its tag, so a wrong key fails instead of giving garbage, and the code can go
        // on to the key material itself. The first failure is dropped; only the second attempt's
        // message reaches the caller.
        if (auto plain = configCipherDecrypt(key, *decoded)) return *plain;
    }
    auto plain = configCipherDecrypt(keyMaterial, *decoded);
    if (!plain) return std::unexpected(prefix + plain.error().message);
    return *plain;
}

}  // namespace brenlow::account
