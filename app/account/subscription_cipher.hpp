#pragma once
// The subscription body's encryption: base64 of nonce (12) || AES-256-GCM ciphertext || tag (16),
// keyed by HKDF-SHA-256 over the provisioned key material with the token as salt, or by the key
// material itself for bodies made without a token.

#include <QByteArray>
#include <QString>
#include <expected>

namespace brenlow::account {

// HKDF-SHA-256 (extract, then one expand block): 32 bytes.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info);

struct CipherFailure {
    QString message;
    bool tooShort = false;  // fewer than 16 bytes after the nonce
};

// Decrypts nonce || ciphertext || tag and decodes the plain bytes as strict UTF-8.
std::expected<QString, CipherFailure> configCipherDecrypt(const QByteArray& key, const QByteArray& data);

// The plain JSON text of a body, or the error text of a format failure ("Subscription
// decryption failed: ..."). Plain JSON and short bodies come back unchanged.
std::expected<QString, QString> decodeSubscriptionBody(const QString& text, const QString& token,
                                                       const QByteArray& keyMaterial);

}  // namespace brenlow::account
