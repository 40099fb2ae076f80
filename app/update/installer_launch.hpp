#pragma once
// Starting the downloaded installer: the file is held open, its SHA-256 is computed through the
// held descriptor and compared with the published one, and the held content itself is started,
// so a file swapped in after the check never runs. A mismatch deletes the file.
#include <QString>
#include <expected>
#include <functional>

namespace brenlow::update {

struct LaunchFailure {
    enum class Kind { unverified, launch };
    Kind kind = Kind::launch;
    QString text;
};

using LaunchResult = std::expected<void, LaunchFailure>;
// The installer's path and its published hash (64 lower-case hex digits).
using InstallerLauncher = std::function<LaunchResult(const QString& path, const QString& sha256)>;

// Refuses (unverified) without a published hash, when the file cannot be held, or when its hash
// differs; a start that fails is a launch failure.
LaunchResult launchVerifiedInstaller(const QString& path, const QString& sha256);

// SHA-256 of a file, as 64 lower-case hex digits; empty when it cannot be read.
QString fileSha256(const QString& path);

}  // namespace brenlow::update
