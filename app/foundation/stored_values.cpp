/*
 * Scrambles texts by XOR with a repeating key and writes the bytes as hex or Base64. The two forms
 * differ on failure: the hex reader answers nothing, while the Base64 reader hands the stored text
 * back unchanged, so that plain values can still be read.
 */
#include "foundation/stored_values.hpp"

#include <QStringDecoder>

#include "foundation/backend_settings.hpp"

namespace brenlow::foundation {
namespace {

// XOR is its own inverse, so this serves both directions. The key repeats: with a 3-byte key, the
// byte at index 4 is combined with key byte 1.
QByteArray xorWithKey(QByteArray bytes, const QByteArray& key) {
    if (key.isEmpty()) return bytes;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
    return bytes;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end count as an error, and ConvertInitialBom keeps
    // a leading byte order mark in the text.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QByteArray> decodeBase64(const QString& text) {
    if (text.toLatin1() != text.toUtf8()) return std::nullopt;
    QByteArray raw = text.toLatin1();
    // One left-over character carries 6 bits, less than a byte, so no padding can complete it.
    // Other lengths are filled up: 6 characters get two '=', 7 get one.
    if (raw.size() % 4 == 1) return std::nullopt;
    if (raw.size() % 4 != 0) raw.append(4 - raw.size() % 4, '=');
    auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

std::optional<QString> StringUnscrambler::unscramble(const QString& hex) const {
    const QByteArray raw = hex.toLatin1();
    if (raw.size() % 2 != 0) return std::nullopt;
    // fromHex skips characters that aren't hex digits, so they have to be refused first.
    for (char c : raw) {
        if (!isHexDigit(c)) return std::nullopt;
    }
    return decodeUtf8Strict(xorWithKey(QByteArray::fromHex(raw), key_));
}

QString StringUnscrambler::scramble(const QString& text) const {
    return QString::fromLatin1(xorWithKey(text.toUtf8(), key_).toHex());
}

QString scrambleStoredValue(const QString& text, const QByteArray& key) {
    return QString::fromLatin1(xorWithKey(text.toUtf8(), key).toBase64());
}

QString unscrambleStoredValue(const QString& stored, const QByteArray& key) {
    // '{', '[' and '@' are not in the Base64 alphabet, so text with them here can't be scrambled
    // output.
    if (stored.startsWith('{') || stored.startsWith('[') || stored.startsWith(QLatin1String("http")) ||
        stored.contains('@') || stored.size() < 8) {
        return stored;
    }
    const auto decoded = decodeBase64(stored);
    if (!decoded) return stored;
    const auto text = decodeUtf8Strict(xorWithKey(*decoded, key));
    if (!text) return stored;
    // Control characters other than codes 9 to 13 are taken as a sign that the value was not
    // scrambled with this key.
    for (QChar c : *text) {
        const char16_t u = c.unicode();
        if (u < 9 || (u >= 14 && u <= 31)) return stored;
    }
    return *text;
}

QString scrambleStoredValue(const QString& text) {
    return scrambleStoredValue(text, backendSettings().scramblerKey);
}

QString unscrambleStoredValue(const QString& stored) {
    return unscrambleStoredValue(stored, backendSettings().scramblerKey);
}

}  // namespace brenlow::foundation
