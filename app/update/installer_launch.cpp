/*
 * Checks an installer against its published SHA-256 and starts it from the same handle that was
 * hashed. launchVerifiedInstaller takes the path to hold_installer once; reading, hashing and
 * starting then go through the held file, in that order, and the path serves again only to delete
 * a mismatch. fileSha256 opens a file by its path and holds nothing afterwards, so its result says
 * nothing about what the path leads to later.
 */
#include "update/installer_launch.hpp"

#include <QCryptographicHash>
#include <QFile>

#include "platform/held_installer.hpp"

namespace brenlow::update {

LaunchResult launchVerifiedInstaller(const QString& path, const QString& sha256) {
    if (sha256.isEmpty())
        return std::unexpected(
            LaunchFailure{LaunchFailure::Kind::unverified, QStringLiteral("no published SHA-256")});
    auto held = platform::hold_installer(QFile::encodeName(path).toStdString());
    if (!held)
        return std::unexpected(
            LaunchFailure{LaunchFailure::Kind::unverified, QString::fromStdString(held.error().text)});
    QCryptographicHash hash(QCryptographicHash::Sha256);
    auto read = (*held)->read_content([&hash](std::span<const std::uint8_t> piece) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(piece.data()),
                                    static_cast<qsizetype>(piece.size())));
    });
    if (!read)
        return std::unexpected(
            LaunchFailure{LaunchFailure::Kind::unverified, QString::fromStdString(read.error().text)});
    const QString actual = QString::fromLatin1(hash.result().toHex());
    // The comparison is exact: a published hash in capitals would count as a mismatch and cost the
    // file.
    if (actual != sha256) {
        QFile::remove(path);
        return std::unexpected(
            LaunchFailure{LaunchFailure::Kind::unverified,
                          QStringLiteral("SHA-256 mismatch: expected %1, got %2").arg(sha256, actual)});
    }
    if (auto started = (*held)->launch_detached(); !started)
        return std::unexpected(
            LaunchFailure{LaunchFailure::Kind::launch, QString::fromStdString(started.error().text)});
    return {};
}

QString fileSha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) return {};
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace brenlow::update
