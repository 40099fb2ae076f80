/*
 * Puts values into the SecretStore behind a version marker and moves old scrambled preferences
 * over on first read. read looks in the SecretStore first; only when that holds nothing does it
 * unscramble a preference and call write, which stores the secret before dropping the old copy.
 */
#include "foundation/secure_values.hpp"

#include "foundation/backend_settings.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/stored_values.hpp"

namespace brenlow::foundation {
namespace {

const QString kMarker = QStringLiteral("v1:");

}  // namespace

QString SecureValues::restoreLegacyScrambled(const QString& stored) {
    // Padded Base64 comes in fours, so a scrambled value this short has 4 characters and stands
    // for 1 to 3 bytes. unscrambleStoredValue returns such lengths unchanged, hence the decoding
    // here.
    if (stored.size() < 8 && !stored.isEmpty()) {
        // The old reader handed short values back scrambled; every old writer scrambled them.
        if (const auto decoded = decodeBase64(stored)) {
            QByteArray bytes = *decoded;
            const QByteArray& key = backendSettings().scramblerKey;
            for (qsizetype i = 0; i < bytes.size() && !key.isEmpty(); ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
            if (auto text = decodeUtf8Strict(bytes)) {
                bool clean = true;
                for (QChar c : *text)
                    clean = clean && !(c.unicode() < 9 || (c.unicode() >= 14 && c.unicode() <= 31));
                if (clean) return *text;
            }
        }
    }
    return unscrambleStoredValue(stored);
}

std::optional<QString> SecureValues::read(const QString& key, const QString& legacyKey) {
    auto stored = secrets_.read(key.toStdString());
    if (!stored) {
        logWarn(QStringLiteral("App"), "secret read failed: " + QString::fromStdString(stored.error().text));
        return std::nullopt;
    }
    if (*stored) {
        const QString text = QString::fromStdString(**stored);
        if (text.startsWith(kMarker)) return text.mid(kMarker.size());
        // An entry without the marker counts as no value, and the preferences are not consulted.
        return std::nullopt;
    }
    const QString oldKey = legacyKey.isEmpty() ? key : legacyKey;
    std::optional<QString> old = prefs_.getString(key);
    if (!old && oldKey != key) old = prefs_.getString(oldKey);
    if (!old) return std::nullopt;
    const QString value = restoreLegacyScrambled(*old);
    // write already removes the preference named key, so just the differently named one is left to
    // drop. If write fails, both stay for the next read, and the value is still returned.
    if (write(key, value) && oldKey != key) prefs_.remove(oldKey);
    return value;
}

bool SecureValues::write(const QString& key, const QString& value) {
    const auto written = secrets_.write(key.toStdString(), (kMarker + value).toStdString());
    if (!written) {
        logWarn(QStringLiteral("App"),
                "secret write failed: " + QString::fromStdString(written.error().text));
        return false;
    }
    // The old scrambled copy goes only once the secret is safely stored.
    prefs_.remove(key);
    return true;
}

// Clears the preference as well, since read would otherwise find it and move it back into the
// SecretStore.
void SecureValues::remove(const QString& key) {
    (void)secrets_.remove(key.toStdString());
    prefs_.remove(key);
}

}  // namespace brenlow::foundation
