#pragma once
// The offered update and the pure rules that make it from the backend's version record: the
// dotted version comparison, the published SHA-256 (the Windows installer's own key first; a
// present but malformed hash is an error, never silently dropped) and the installer URLs.
#include <QString>
#include <QStringList>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>

namespace brenlow::update {

struct UpdateInfo {
    QString version;
    QString currentVersion;
    QStringList downloadUrls;  // never empty; published order, duplicates kept
    QString changelog;
    bool mandatory = false;
    QString sha256;  // 64 lower-case hex digits, or empty when none was published
    bool operator==(const UpdateInfo&) const = default;
};

QString currentAppVersion();
// Strictly newer; parts that are not numbers count as 0, the shorter version is filled with 0.
bool isVersionNewer(const QString& candidate, const QString& reference);
// 64 hex digits in lower case, or empty for anything else (nothing included).
QString normalizeSha256(const boost::json::value* value);

// The members that may carry the installer's hash, in the order they are consulted.
const QStringList& publishedHashKeys();

// The whole reply of the version request: the update to offer, nothing when there is none, or
// the reason the record is unusable (a `data` that is not an object, a malformed hash).
std::expected<std::optional<UpdateInfo>, QString> updateInfoFromReply(const boost::json::object& reply,
                                                                      const QString& current);

}  // namespace brenlow::update
