/*
 * Settles on one identifier and keeps it: a well-formed stored value wins, then a hash of the
 * registry's MachineGuid, then random bytes. Whichever source supplies it, the value is written to
 * the preferences, so later calls find it there and neither run the command nor draw new bytes. A
 * failed registry read is therefore no error for the caller of deviceId.
 */
#include "account/device_id.hpp"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "foundation/command_exec.hpp"

namespace brenlow::account {

namespace {
const QString kKey = QStringLiteral("device_id");

bool isDeviceIdText(const QString& v) {
    static const QRegularExpression re(QStringLiteral("^[a-fA-F0-9]{64}$"));
    return re.match(v).hasMatch();
}
}  // namespace

std::optional<QString> deviceIdFromRegOutput(int exitCode, const QByteArray& out, const QByteArray& err) {
    if (exitCode != 0) return std::nullopt;
    static const QRegularExpression re(QStringLiteral("MachineGuid\\s+REG_SZ\\s+([^\\s]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    // Both streams are searched as one text; the newline keeps the end of one from running into
    // the start of the other.
    const QString text = QString::fromUtf8(out) + QLatin1Char('\n') + QString::fromUtf8(err);
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QString guid = m.captured(1).trimmed();
    if (guid.isEmpty()) return std::nullopt;
    // The prefix and the GUID's letter case both enter the hash, so changing either would give the
    // same machine another identifier.
    return QString::fromLatin1(
        QCryptographicHash::hash((QStringLiteral("windows:") + guid).toUtf8(), QCryptographicHash::Sha256).toHex());
}

foundation::Task<std::optional<QString>> DeviceIdService::readPlatformDeviceId() {
    std::vector<std::string> args{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"};
    auto query = foundation::runCommand(runner_, "reg", std::move(args), 2000);
    auto result = co_await query;
    if (!result) {
        log_.logWarn(QStringLiteral("Device"),
                     QStringLiteral("Failed to read platform device ID: ") + QString::fromStdString(result.error().text));
        co_return std::nullopt;
    }
    const QByteArray out(reinterpret_cast<const char*>(result->out.data()), static_cast<qsizetype>(result->out.size()));
    const QByteArray err(reinterpret_cast<const char*>(result->err.data()), static_cast<qsizetype>(result->err.size()));
    co_return deviceIdFromRegOutput(result->exit_code, out, err);
}

foundation::Task<QString> DeviceIdService::deviceId() {
    // A stored value that is not 64 hex digits is treated as missing and gets overwritten below.
    if (auto stored = prefs_.getString(kKey); stored && isDeviceIdText(*stored)) {
        const QString lower = stored->toLower();
        if (lower != *stored) prefs_.setString(kKey, lower);
        co_return lower;
    }
    auto platformId = co_await readPlatformDeviceId();
    if (platformId && isDeviceIdText(*platformId)) {
        const QString lower = platformId->toLower();
        prefs_.setString(kKey, lower);
        co_return lower;
    }
    // 32 bytes make the 64 hex digits isDeviceIdText expects. They are filled as eight 32-bit
    // words, so the size must stay a multiple of four.
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    const QString random = QString::fromLatin1(bytes.toHex());
    prefs_.setString(kKey, random);
    co_return random;
}

}  // namespace brenlow::account
