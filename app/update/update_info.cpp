/*
 * Turns the backend's version reply into an offered update, using only its arguments. The reply
 * passes through in order: status, data, the text members, the hash, the size, the URLs, and last
 * the version comparison that decides whether there is an offer at all. What the hash lacks is
 * recorded in the result and does not stop it, so a caller can still treat a mandatory update
 * differently from an optional one.
 */
#include "update/update_info.hpp"

#include <QRegularExpression>
#include <boost/json/object.hpp>

#include "foundation/app_version.hpp"
#include "foundation/json_text.hpp"

namespace brenlow::update {

namespace json = boost::json;
using foundation::jsontext::member;
using foundation::jsontext::textOf;

namespace {

// The fallback stands in only for an absent member. A member that is present but blank stays
// empty, and updateInfoFromReply relies on this to refuse a blank version.
QString versionMemberText(const json::object& data, std::string_view key, const QString& fallback) {
    const json::value* v = member(data, key);
    return v ? textOf(*v).trimmed() : fallback;
}

}  // namespace

QString currentAppVersion() {
    return QString::fromLatin1(foundation::kAppVersion);
}

bool isVersionNewer(const QString& candidate, const QString& reference) {
    const QStringList a = candidate.split(QLatin1Char('.'));
    const QStringList b = reference.split(QLatin1Char('.'));
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qlonglong x = i < a.size() ? a[i].toLongLong() : 0;  // toLongLong gives 0 when unparsable
        const qlonglong y = i < b.size() ? b[i].toLongLong() : 0;
        if (x != y) return x > y;
    }
    return false;
}

QString normalizeSha256(const json::value* value) {
    if (!value) return {};
    static const QRegularExpression hex(QStringLiteral("^[a-f0-9]{64}$"));
    const QString t = textOf(*value).trimmed().toLower();
    // The pattern is anchored at both ends, so a longer text that merely contains 64 hex digits
    // gives an empty result.
    return hex.match(t).hasMatch() ? t : QString();
}

const QStringList& publishedHashKeys() {
    // The Windows installer's own member first: a generic or another platform's hash never
    // shadows it.
    static const QStringList keys{QStringLiteral("windows_download_sha256"), QStringLiteral("sha256"),
                                  QStringLiteral("download_sha256"), QStringLiteral("apk_sha256"),
                                  QStringLiteral("android_download_sha256")};
    return keys;
}

QString installBlockText(InstallBlock block) {
    switch (block) {
        case InstallBlock::none:
            return {};
        case InstallBlock::noHash:
            return QStringLiteral("no published SHA-256");
        case InstallBlock::malformedHash:
            return QStringLiteral("the published SHA-256 is malformed");
        case InstallBlock::noSecureSource:
            return QStringLiteral("no https download source");
    }
    // Reached only by a value outside the enum. With no default case, a compiler can warn when a
    // new reason has no text.
    return {};
}

std::expected<std::optional<UpdateInfo>, QString> updateInfoFromReply(const json::object& reply,
                                                                      const QString& current) {
    const json::value* status = reply.if_contains("status");
    // A reply without the exact status is no update, not an error, and so is one without data.
    if (!status || !status->is_string() || status->get_string() != "success") return std::nullopt;
    const json::value* dataValue = member(reply, "data");
    if (!dataValue) return std::nullopt;
    if (!dataValue->is_object()) return std::unexpected(QStringLiteral("data is not an object"));
    const json::object& data = dataValue->as_object();
    const QString version = versionMemberText(data, "version", QStringLiteral("0.0.0"));
    const QString minimum = versionMemberText(data, "min_client_version", QStringLiteral("0.0.0"));
    const QString url = versionMemberText(data, "download_url", QString());
    const QString changelog = versionMemberText(data, "changelog", QString());
    QString hash;
    InstallBlock blocked = InstallBlock::noHash;
    // The first key that is present decides, even when its value is bad. A 63-digit sha256
    // followed by a good download_sha256 ends as malformedHash, while a null sha256 counts as
    // absent and the search goes on.
    for (const QString& key : publishedHashKeys()) {
        const json::value* v = member(data, key.toStdString());
        if (!v) continue;
        hash = normalizeSha256(v);
        blocked = hash.isEmpty() ? InstallBlock::malformedHash : InstallBlock::none;
        break;
    }
    std::optional<qint64> size;
    if (const json::value* v = member(data, "size"))
        if (const auto n = foundation::jsontext::integerOf(*v); n && *n > 0) size = n;
    QStringList urls;
    if (const json::value* list = data.if_contains("download_urls"); list && list->is_array()) {
        for (const json::value& v : list->as_array()) {
            if (v.is_null()) continue;
            const QString u = textOf(v).trimmed();
            if (!u.isEmpty()) urls << u;
        }
    }
    // The single download_url counts only when the list gave nothing usable; it is not added to a
    // filled list.
    if (urls.isEmpty() && !url.isEmpty()) urls << url;
    if (version.isEmpty()) return std::nullopt;
    // Being mandatory depends on the minimum alone, so an update can be forced although its
    // version is not newer. Without a URL there is no offer in either case.
    const bool mandatory = isVersionNewer(minimum, current);
    const bool newer = isVersionNewer(version, current);
    if ((!mandatory && !newer) || urls.isEmpty()) return std::nullopt;
    return UpdateInfo{version, current, urls, changelog, mandatory, hash, size, blocked};
}

}  // namespace brenlow::update
