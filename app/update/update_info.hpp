#pragma once
// The offered update and the pure rules that make it from the backend's version record: the
// dotted version comparison, the published SHA-256 (the Windows installer's own key first; a
// present but malformed hash is never silently dropped), the installer URLs and size.
#include <QString>
#include <QStringList>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>

namespace brenlow::update {

// Why the app cannot install an update: it runs only an installer that matches a published
// SHA-256 and fetches it only from a secure source.
enum class InstallBlock { none, noHash, malformedHash, noSecureSource };

struct UpdateInfo {
    QString version;
    QString currentVersion;
    QStringList downloadUrls;  // never empty; published order, duplicates kept
    QString changelog;
    bool mandatory = false;
    QString sha256;              // 64 lower-case hex digits, or empty when none was published
    std::optional<qint64> size;  // the installer's published size in bytes
    InstallBlock blocked = InstallBlock::none;
    bool operator==(const UpdateInfo&) const = default;
};

QString currentAppVersion();
// Strictly newer; parts that are not numbers count as 0, the shorter version is filled with 0.
bool isVersionNewer(const QString& candidate, const QString& reference);
// 64 hex digits in lower case, or empty for anything else (nothing included).
QString normalizeSha256(const boost::json::value* value);

// The members that may carry the installer's hash, in the order they are consulted.
const QStringList& publishedHashKeys();

// The reason in words for the log.
QString installBlockText(InstallBlock block);

// The whole reply of the version request: the update, nothing when there is none, or the reason
// the record is unusable (a `data` that is not an object). A missing or malformed hash is kept
// in `blocked`; whether such an update is offered is the caller's choice.
std::expected<std::optional<UpdateInfo>, QString> updateInfoFromReply(const boost::json::object& reply,
                                                                      const QString& current);

}  // namespace brenlow::update
