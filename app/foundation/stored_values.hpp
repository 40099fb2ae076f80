#pragma once
// The scrambled forms: built-in values kept as hex text in the program, and the older
// preference form of secure values (base64 of the value XOR the scrambler key).

#include <QByteArray>
#include <QString>
#include <optional>

namespace brenlow::foundation {

class StringUnscrambler {
  public:
    explicit StringUnscrambler(QByteArray key) : key_(std::move(key)) {}
    // Nothing when the hex is malformed or the result is not strict UTF-8.
    std::optional<QString> unscramble(const QString& hex) const;
    // The inverse, for provisioning values and tests.
    QString scramble(const QString& text) const;

  private:
    QByteArray key_;
};

QString scrambleStoredValue(const QString& text, const QByteArray& key);
// Never fails: a value that cannot be restored comes back as it is stored.
QString unscrambleStoredValue(const QString& stored, const QByteArray& key);

// Forms that use the settings' scrambler key.
QString scrambleStoredValue(const QString& text);
QString unscrambleStoredValue(const QString& stored);

// Standard base64, padding optional; nothing on any invalid character or length.
std::optional<QByteArray> decodeBase64(const QString& text);

// Strict UTF-8 decoding: nothing on any invalid sequence.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

}  // namespace brenlow::foundation
