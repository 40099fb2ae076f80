#pragma once
// Session secrets and the subscription cache: kept in the SecretStore with a version marker, so
// a value always reads back exactly as written. A value that an older version left scrambled in
// the preferences is read once, moved into the SecretStore and removed from the preferences.

#include <QString>
#include <optional>

#include "foundation/preference_store.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::foundation {

class SecureValues {
  public:
    SecureValues(PreferenceStore& prefs, platform::SecretStore& secrets) : prefs_(prefs), secrets_(secrets) {}

    // The value, or nothing; `legacyKey` (default: the key itself) names the old preference.
    std::optional<QString> read(const QString& key, const QString& legacyKey = {});
    // False when the SecretStore refused the value.
    bool write(const QString& key, const QString& value);
    void remove(const QString& key);

    std::optional<QString> readAuthData() { return read(QStringLiteral("secure_auth_data")); }
    void writeSecureToken(const QString& token) { write(QStringLiteral("secure_token"), token); }

    // The inverse of the old preference form, also for values shorter than 8 characters.
    static QString restoreLegacyScrambled(const QString& stored);

  private:
    PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
};

}  // namespace brenlow::foundation
