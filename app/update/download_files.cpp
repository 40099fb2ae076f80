/*
 * Supports continuing an interrupted download: a small JSON record beside the partial file holds
 * the URL and the validator, and the file's length tells how much is there. The readers answer
 * with an empty optional for anything missing or malformed, so callers have one case to handle.
 */
#include "update/download_files.hpp"

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/json_text.hpp"
#include "platform/user_file.hpp"

namespace brenlow::update {

namespace json = boost::json;

// An empty TEMP counts as unset.
QString tempFolder() {
    const QString temp = qEnvironmentVariable("TEMP");
    return temp.isEmpty() ? QDir::tempPath() : temp;
}

std::optional<QString> validatorFromHeaders(const foundation::HttpHeaders& headers) {
    // Names form the outer loop, so an ETag wins even when Last-Modified comes first in the
    // headers. Blank values are passed over.
    for (const char* name : {"etag", "last-modified"}) {
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0 && !v.trimmed().isEmpty())
                return QString::fromLatin1(v.trimmed());
        }
    }
    return std::nullopt;
}

std::optional<ContentRange> parseContentRange(const std::optional<QString>& value) {
    if (!value) return std::nullopt;
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto m = form.match(value->trimmed());
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 start = m.captured(1).toLongLong(&ok);
    // Digits alone can still overflow 64 bits, which also counts as unreadable.
    if (!ok) return std::nullopt;
    ContentRange range{start, std::nullopt};
    if (m.captured(3) != QLatin1String("*")) {
        const qint64 total = m.captured(3).toLongLong(&ok);
        if (!ok) return std::nullopt;
        range.total = total;
    }
    return range;
}

std::optional<ResumeRecord> readResumeRecord(const QString& metaPath) {
    QFile f(metaPath);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    // The cap keeps an oversized file from being loaded whole.
    const QByteArray text = f.read(64 * 1024);
    boost::system::error_code ec;
    const json::value v =
        json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::object& o = v.as_object();
    const json::value* version = o.if_contains("version");
    if (!version || foundation::jsontext::integerOf(*version) != 1) return std::nullopt;
    const json::value* url = foundation::jsontext::member(o, "url");
    const json::value* validator = foundation::jsontext::member(o, "validator");
    ResumeRecord r{url ? foundation::jsontext::textOf(*url) : QString(),
                   validator ? foundation::jsontext::textOf(*validator) : QString()};
    // Both texts are required; a record lacking either is treated as none.
    if (r.url.isEmpty() || r.validator.isEmpty()) return std::nullopt;
    return r;
}

bool writeResumeRecord(const QString& metaPath, const ResumeRecord& record) {
    json::object o;
    o["version"] = 1;
    o["url"] = record.url.toStdString();
    o["validator"] = record.validator.toStdString();
    const std::string text = json::serialize(o);
    auto fd =
        platform::open_user_file(QFile::encodeName(metaPath).toStdString(), platform::UserFileMode::truncate);
    if (!fd) return false;
    QFile f;
    // Once open succeeds, the QFile owns the descriptor and closes it; on failure it must be
    // closed by hand.
    if (!f.open(*fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(*fd);
        return false;
    }
    // Flush comes before fsync because fsync sees only what has left QFile's own buffer. A record
    // cut short by a failure here is invalid JSON, which readResumeRecord rejects.
    const bool written =
        f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) &&
        f.flush() && ::fsync(f.handle()) == 0;
    f.close();
    return written;
}

void deletePartialDownload(const QString& partPath, const QString& metaPath) {
    QFile::remove(partPath);
    QFile::remove(metaPath);
}

// A missing path or a directory counts as 0, like an empty file.
qint64 partialFileLength(const QString& partPath) {
    const QFileInfo info(partPath);
    return info.exists() && info.isFile() ? info.size() : 0;
}

}  // namespace brenlow::update
