/*
 * Asks the backend for an update and downloads the installer. A check ranks the API bases, takes
 * the first usable reply, lets updateInfoFromReply make an offer and then decides whether the app
 * could install it. A download filters and ranks its sources, then gives each up to two attempts,
 * which share a partial file and a resume record on disk. The public methods hand a copy of the
 * service to coroutines that work on self, so a running task does not depend on the object it was
 * called on.
 */
#include "update/update_service.hpp"

#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <boost/json/parse.hpp>
#include <memory>

#include "account/api_bases.hpp"
#include "account/api_endpoint_set.hpp"
#include "foundation/http_client.hpp"
#include "platform/user_file.hpp"
#include "update/body_stream.hpp"
#include "update/download_files.hpp"

namespace brenlow::update {

namespace json = boost::json;
using foundation::Callback;
using foundation::HttpResult;
using foundation::Task;

namespace {

const QString kUpdateTag = QStringLiteral("Update");
// Serves both as the path the ranking probes and as the path of the real request, so a base is
// ranked by the endpoint it has to answer.
const QString kVersionPath = QStringLiteral("/api/v1/guest/app/getVersion?platform=windows");

// Log lines and errors name a source by its host alone; path and query are left out. A URL without
// a host shows as a question mark.
QString hostOrMark(const QString& url) {
    const QUrl u(url);
    return u.isValid() && !u.host().isEmpty() ? u.host() : QStringLiteral("?");
}

// nextAttempt asks for the same source again and has an effect only after the first attempt;
// nextSource leaves the attempts of this source at once.
enum class AttemptEnd { finished, nextAttempt, nextSource };

// For x.exe these are x.exe, x.exe.part and x.exe.part.meta. The target appears only through a
// rename of the complete part, and meta holds the URL and validator the part belongs to.
struct DownloadPaths {
    QString target;
    QString part;
    QString meta;
};

// The most bytes an installer may have, and what that number is.
struct SizeBound {
    qint64 bytes = 0;
    // Changes only the wording of the error; the limit is enforced the same way for a published
    // size and for the general maximum.
    bool published = false;
    QString exceeded() const {
        return (published ? QStringLiteral("installer larger than its published size of %1 bytes")
                          : QStringLiteral("installer larger than the limit of %1 bytes"))
            .arg(bytes);
    }
};

// Shared by all attempts of one download. A later failure overwrites lastError, and finishedPath
// is set only by the attempt that returns finished.
struct DownloadWalk {
    std::optional<QString> lastError;
    QString finishedPath;
};

}  // namespace

UpdateSettings UpdateSettings::fromEnvironment(QString defaultPanelBase) {
    UpdateSettings s;
    s.defaultPanelBase = std::move(defaultPanelBase);
    s.allowLoopbackHttp = qEnvironmentVariable("BRENLOW_UPDATE_ALLOW_LOOPBACK_HTTP") == QLatin1String("1");
    bool ok = false;
    const qint64 idle = qEnvironmentVariable("BRENLOW_UPDATE_IDLE_MS").toLongLong(&ok);
    // An unset or non-numeric variable leaves ok false, and zero or a negative number is refused
    // too, so the default idle timeout stays.
    if (ok && idle > 0) s.idleTimeoutMs = idle;
    return s;
}

UpdateService::UpdateService(foundation::PreferenceStore& prefs, foundation::Clock& clock,
                             foundation::LogService& log, UpdateSettings settings)
    : prefs_(prefs), clock_(clock), log_(log), settings_(std::move(settings)) {}

// A folder given in the settings replaces the temporary one as the base, but the files still go
// into a Brenlow-update folder obtained from user_folder. If that fails, its error text becomes
// the error of the download.
std::expected<QString, QString> UpdateService::downloadFolder() const {
    const QString base = settings_.folder.isEmpty() ? tempFolder() : settings_.folder;
    auto folder = platform::user_folder(QFile::encodeName(base).toStdString(), "Brenlow-update");
    if (!folder) return std::unexpected(QString::fromStdString(folder.error().text));
    return QFile::decodeName(QByteArray::fromStdString(folder->string()));
}

InstallBlock UpdateService::installBlock(const UpdateInfo& info) const {
    if (info.blocked != InstallBlock::none) return info.blocked;
    // Covers an UpdateInfo that was not made by updateInfoFromReply: its blocked field defaults to
    // none even when the hash is empty.
    if (info.sha256.isEmpty()) return InstallBlock::noHash;
    const bool anySource = std::any_of(info.downloadUrls.begin(), info.downloadUrls.end(),
                                       [this](const QString& u) { return isAllowedSource(QUrl(u)); });
    return anySource ? InstallBlock::none : InstallBlock::noSecureSource;
}

// The one rule for sources, used both to judge an offer and to filter a download. Plain http
// passes only when the setting is on and the host is a loopback address; both are needed.
bool UpdateService::isAllowedSource(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    return scheme == QLatin1String("http") && settings_.allowLoopbackHttp &&
           account::isLoopbackHost(url.host());
}

Task<std::optional<json::object>> UpdateService::fetchVersionInfo() {
    return fetchVersionInfoWith(*this);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<std::optional<json::object>> UpdateService::fetchVersionInfoWith(UpdateService self) {
    const QString saved = self.prefs_.getString(QStringLiteral("panel_base")).value_or(QString());
    const QStringList candidates{saved, self.settings_.defaultPanelBase};
    account::RankOptions options;
    options.probePath = kVersionPath;
    // Shared with the completion callback, so the endpoint set stays alive until the ranking has
    // reported.
    auto endpoints = std::make_shared<account::ApiEndpointSet>(self.prefs_, self.clock_);
    Callback<QList<account::ApiProbeResult>> rank(
        [endpoints, candidates, options](Callback<QList<account::ApiProbeResult>>::Resolve resolve) {
            endpoints->fetchRankedApiBases(
                candidates, QStringLiteral("update"), options,
                [endpoints, resolve](QList<account::ApiProbeResult> r) { resolve(r); });
        });
    const QList<account::ApiProbeResult> ranked = co_await rank;
    // The saved base and the default can be the same address; each base is then asked once.
    QStringList bases;
    for (const auto& r : ranked)
        if (!r.base.isEmpty() && !bases.contains(r.base)) bases << r.base;
    // If ranking returns nothing usable, the default base is still tried, so a failed probe alone
    // does not end the check.
    if (bases.isEmpty() && !self.settings_.defaultPanelBase.isEmpty())
        bases << self.settings_.defaultPanelBase;
    // Only the latest failure is kept for the log. This first text remains when there was no base
    // to ask.
    QString lastFailure = QStringLiteral("no update endpoint");
    // A base wins with status 200 and a JSON object, whatever the object says; a reply that offers
    // no update also ends the walk. Anything else moves on to the next base.
    for (const QString& base : bases) {
        const QString host = hostOrMark(base);
        auto client = std::shared_ptr<foundation::ApiHttpClient>(foundation::createApiHttpClient());
        const QUrl url(base + kVersionPath);
        const auto headers = account::commonRequestHeaders();
        const int limit = static_cast<int>(self.settings_.versionTimeoutMs);
        Callback<HttpResult> call([client, url, headers, limit](Callback<HttpResult>::Resolve resolve) {
            client->get(url, headers, limit, std::move(resolve));
        });
        const HttpResult reply = co_await call;
        if (!reply) {
            lastFailure = reply.error().text();
            continue;
        }
        if (reply->status != 200) {
            lastFailure = QStringLiteral("HTTP %1 from %2").arg(reply->status).arg(host);
            continue;
        }
        const QByteArray text = reply->text().toUtf8();
        boost::system::error_code ec;
        // The view points into text, which therefore has to live until the parse is done. With the
        // error code passed in, broken JSON is reported there and does not throw.
        json::value v =
            json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), ec);
        if (ec) {
            lastFailure = QStringLiteral("invalid JSON from ") + host + QStringLiteral(": ") +
                          QString::fromStdString(ec.message());
            continue;
        }
        if (!v.is_object()) {
            lastFailure = QStringLiteral("non-object JSON from ") + host;
            continue;
        }
        co_return std::move(v.as_object());
    }
    self.log_.logWarn(kUpdateTag, QStringLiteral("All update endpoints failed: ") + lastFailure);
    co_return std::nullopt;
}

Task<std::optional<UpdateInfo>> UpdateService::checkForUpdate() {
    return checkForUpdateWith(*this);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<std::optional<UpdateInfo>> UpdateService::checkForUpdateWith(UpdateService self) {
    auto fetching = self.fetchVersionInfo();
    const std::optional<json::object> reply = co_await fetching;
    // Nothing to log here, because the fetch has already written its failure.
    if (!reply) co_return std::nullopt;
    auto info = updateInfoFromReply(*reply, currentAppVersion());
    if (!info) {
        self.log_.logWarn(kUpdateTag, QStringLiteral("Update check failed: ") + info.error());
        co_return std::nullopt;
    }
    if (!*info) co_return std::nullopt;
    UpdateInfo offer = **info;
    // Replaces the verdict from the reply, which knew only the hash, with one that also covers the
    // sources. A hash problem still comes first, so its reason is the one shown.
    offer.blocked = self.installBlock(offer);
    if (offer.blocked == InstallBlock::none) co_return offer;
    // Offered, it could only fail: an optional one is left out, a mandatory one still ends the
    // app's use and its dialog says why.
    const QString why = installBlockText(offer.blocked);
    if (!offer.mandatory) {
        self.log_.logWarn(
            kUpdateTag,
            QStringLiteral("Update %1 not offered, it cannot be verified: %2").arg(offer.version, why));
        co_return std::nullopt;
    }
    self.log_.logWarn(kUpdateTag,
                      QStringLiteral("Mandatory update %1 cannot be installed: %2").arg(offer.version, why));
    co_return offer;
}

Task<std::optional<qint64>> UpdateService::probeDownloadSource(QString url) {
    return probeDownloadSourceWith(*this, url);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<std::optional<qint64>> UpdateService::probeDownloadSourceWith(UpdateService self, QString url) {
    QElapsedTimer watch;
    watch.start();
    auto stream =
        std::make_unique<BodyStream>(self.clock_, "HEAD", QUrl(url), account::commonRequestHeaders(),
                                     BodyStream::Limits{self.settings_.probeTimeoutMs, 0});
    auto heading = stream->head();
    const auto head = co_await heading;
    const qint64 elapsed = watch.elapsed();
    if (!head || head->status < 200 || head->status > 399) co_return std::nullopt;
    co_return elapsed;
}

Task<QStringList> UpdateService::rankDownloadSources(QStringList urls) {
    return rankDownloadSourcesWith(*this, urls);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<QStringList> UpdateService::rankDownloadSourcesWith(UpdateService self, QStringList urls) {
    // With one source or none there is nothing to order, so no probe is sent and no order is
    // logged.
    if (urls.size() < 2) co_return urls;
    // All probes are created before the first is awaited, so they can run side by side. Each
    // measures its own time, so awaiting them in list order does not favour the earlier ones.
    std::vector<Task<std::optional<qint64>>> probes;
    for (const QString& u : urls)
        probes.push_back(self.probeDownloadSource(u));
    QList<std::pair<int, std::optional<qint64>>> results;
    for (int i = 0; i < static_cast<int>(probes.size()); ++i) {
        const std::optional<qint64> t = co_await probes[static_cast<std::size_t>(i)];
        results.append({i, t});
    }
    // Sources that answered come first, fastest in front. Failed ones compare as equal, and the
    // stable sort keeps them in published order: fail, 80 ms, 30 ms becomes 30 ms, 80 ms, fail.
    // They stay in the list and are tried last.
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
        if (!a.second) return false;
        return *a.second < *b.second;
    });
    QStringList order;
    QStringList entries;
    for (qsizetype pos = 0; pos < results.size(); ++pos) {
        const QString& url = urls[results[pos].first];
        order << url;
        const auto& t = results[pos].second;
        // The position printed here is the index that the download's own src[...] lines use, so
        // the two can be matched in the log.
        entries << QStringLiteral("src[%1]=%2(%3)")
                       .arg(pos)
                       .arg(hostOrMark(url))
                       .arg(t ? QString::number(*t) + QStringLiteral("ms") : QStringLiteral("fail"));
    }
    self.log_.logInfo(kUpdateTag,
                      QStringLiteral("Picked download order: ") + entries.join(QStringLiteral(", ")));
    co_return order;
}

namespace {

// One attempt at one source, with the files of `paths`; `walk` collects the last error and the
// finished path.
Task<AttemptEnd> downloadAttempt(foundation::Clock* clock, foundation::LogService* log,
                                 BodyStream::Limits limits, SizeBound bound, int i, QString url, int attempt,
                                 DownloadPaths paths, std::shared_ptr<DownloadWalk> walk,
                                 std::function<void(double)> onProgress) {
    const QString host = hostOrMark(url);
    const QString src = QStringLiteral("src[%1] %2").arg(i).arg(host);
    qint64 resume = partialFileLength(paths.part);
    std::optional<ResumeRecord> record = readResumeRecord(paths.meta);
    // A part can only be continued with a record for this same URL; otherwise bytes from two
    // sources could end up in one file. After 4000 bytes from one source, a different URL
    // therefore starts again at 0.
    if (resume > 0 && (!record || record->url != url)) {
        deletePartialDownload(paths.part, paths.meta);
        record.reset();
        resume = 0;
    }
    foundation::HttpHeaders headers;
    // With 4000 bytes on disk this asks for bytes=4000-. If-Range makes the server send the rest
    // only while the file still matches the validator, and the whole file with status 200
    // otherwise. The check above guarantees that record is set here.
    if (resume > 0) {
        headers.append({"Range", QStringLiteral("bytes=%1-").arg(resume).toLatin1()});
        headers.append({"If-Range", record->validator.toLatin1()});
    }
    auto stream = std::make_unique<BodyStream>(*clock, "GET", QUrl(url), headers, limits);
    auto heading = stream->head();
    const auto head = co_await heading;
    // A source that cannot be reached gets no second attempt. The part and its record are left on
    // disk, and the next attempt decides whether they fit its URL.
    if (!head) {
        const QString error = head.error().text();
        log->logWarn(kUpdateTag, src + QStringLiteral(" connect failed resume=%1B: ").arg(resume) + error);
        walk->lastError = error;
        co_return AttemptEnd::nextSource;
    }
    const int status = head->status;
    // The server refuses the offset, so the part is useless. Once it is deleted, the second
    // attempt starts at 0 and sends no Range header.
    if (status == 416 && resume > 0 && attempt == 0) {
        log->logWarn(kUpdateTag, src + QStringLiteral(" rejected resume at %1B, restarting").arg(resume));
        deletePartialDownload(paths.part, paths.meta);
        co_return AttemptEnd::nextAttempt;
    }
    if (status != 200 && status != 206) {
        log->logWarn(kUpdateTag, src + QStringLiteral(" HTTP %1, trying next").arg(status));
        walk->lastError = QStringLiteral("HttpException: HTTP %1 from %2").arg(status).arg(host);
        co_return AttemptEnd::nextSource;
    }
    std::optional<ContentRange> range;
    if (status == 206 && resume > 0) {
        const std::optional<QString> rangeText = head->header("content-range");
        range = parseContentRange(rangeText);
        const std::optional<QString> v = validatorFromHeaders(head->headers);
        // The bytes are appended blindly, so the reply must start exactly where the part ends. For
        // an offset of 4000, bytes 4000-9999/10000 passes and bytes 0-9999/10000 does not. A
        // validator that is absent from the reply is accepted, a different one is not.
        if (!range || range->start != resume || (v && *v != record->validator)) {
            log->logWarn(kUpdateTag, src + QStringLiteral(" invalid resume response range=") +
                                         rangeText.value_or(QStringLiteral("-")));
            deletePartialDownload(paths.part, paths.meta);
            co_return attempt == 0 ? AttemptEnd::nextAttempt : AttemptEnd::nextSource;
        }
    }
    const bool appending = resume > 0 && status == 206;
    // The server answered with the whole file, so the old part has to go before the new body is
    // written.
    if (!appending && resume > 0) deletePartialDownload(paths.part, paths.meta);
    const std::optional<QString> validator =
        appending ? std::optional<QString>(record->validator) : validatorFromHeaders(head->headers);
    // The record is written before the body, so a transfer that breaks off can be resumed. Without
    // a validator no record may remain, and the part is then discarded at the next start.
    if (!appending) {
        if (validator)
            writeResumeRecord(paths.meta, ResumeRecord{url, *validator});
        else
            QFile::remove(paths.meta);
        resume = 0;
    }
    // Zero means the size is unknown, which turns off both progress and the check for
    // completeness. In a resumed reply Content-Length counts only the remaining bytes, so 6000
    // more after 4000 gives 10000.
    qint64 total = 0;
    if (appending && range && range->total)
        total = *range->total;
    else if (head->contentLength)
        total = *head->contentLength + resume;
    qint64 received = resume;
    std::optional<QString> failure;
    // A file past the bound is not the installer: nothing of it is kept or resumed.
    bool oversize = total > bound.bytes;
    // Takes over the descriptor on a successful open and closes it with the file. If that open
    // fails, the descriptor still belongs to this function and is closed by hand.
    QFile part;
    // An announced size above the limit ends the attempt before a file is opened or a byte of the
    // body is read.
    if (oversize) {
        failure = bound.exceeded();
    } else if (auto fd = platform::open_user_file(
                   QFile::encodeName(paths.part).toStdString(),
                   appending ? platform::UserFileMode::append : platform::UserFileMode::truncate);
               !fd) {
        failure = QString::fromStdString(fd.error().text);
    } else if (!part.open(*fd,
                          QIODevice::WriteOnly | QIODevice::Unbuffered |
                              (appending ? QIODevice::Append : QIODevice::OpenModeFlag{}),
                          QFileDevice::AutoCloseHandle)) {
        ::close(*fd);
        failure = QStringLiteral("open ") + paths.part + QStringLiteral(": ") + part.errorString();
    }
    while (!failure) {
        auto reading = stream->next();
        const auto piece = co_await reading;
        if (!piece) {
            failure = piece.error().text();
            break;
        }
        // An empty piece marks the end of the body, not an error.
        if (piece->isEmpty()) break;
        // Guards against a body longer than announced, or one with no announced size, before the
        // piece is written. With a limit of 100 and 90 received, a piece of 16 is refused because
        // only 10 are left. Subtracting avoids an overflow in the sum.
        if (piece->size() > bound.bytes - received) {
            oversize = true;
            failure = bound.exceeded();
            break;
        }
        if (part.write(*piece) != piece->size()) {
            failure = QStringLiteral("write ") + paths.part + QStringLiteral(": ") + part.errorString();
            break;
        }
        received += piece->size();
        if (total > 0 && onProgress) onProgress(static_cast<double>(received) / static_cast<double>(total));
    }
    stream.reset();
    // The file is flushed and closed before the rename, so a late write error still counts as a
    // failure and the target never gets a part that is known to be incomplete.
    if (!failure) {
        if (!part.flush())
            failure = QStringLiteral("write ") + paths.part + QStringLiteral(": ") + part.errorString();
        part.close();
    }
    // A connection can end early without an error from the stream, so the count has to reach the
    // announced total.
    if (!failure && total > 0 && received < total)
        failure = QStringLiteral("HttpException: incomplete download %1/%2 bytes from %3")
                      .arg(received)
                      .arg(total)
                      .arg(host);
    if (!failure) {
        // QFile::rename does not replace an existing file, so an installer from an earlier run has
        // to be removed first.
        QFile::remove(paths.target);
        if (!QFile::rename(paths.part, paths.target))
            failure = QStringLiteral("rename ") + paths.part + QStringLiteral(" failed");
    }
    // Finished means complete by length. The published SHA-256 plays no part in the download, so
    // the path says nothing about a match.
    if (!failure) {
        QFile::remove(paths.meta);
        log->logInfo(kUpdateTag, QStringLiteral("Downloaded %1B from ").arg(received) + src +
                                     QStringLiteral(" resume=%1B expected=%2B").arg(resume).arg(total));
        walk->finishedPath = paths.target;
        co_return AttemptEnd::finished;
    }
    walk->lastError = *failure;
    // Closed here too, since a failure inside the loop leaves the file open and the part may be
    // deleted below.
    part.close();
    log->logWarn(kUpdateTag, src +
                                 QStringLiteral(" stream failed after %1B expected=%2B resume=%3B: ")
                                     .arg(received)
                                     .arg(total)
                                     .arg(resume) +
                                 *failure);
    // The next attempt may start from nothing, so the progress shown goes back to zero.
    if (onProgress) onProgress(0);
    // The part is kept for one more try only if a validator can prove the file unchanged. A break
    // at 4000 of 10000 bytes is then resumed at 4000; a second failure deletes the part and moves
    // to the next source. An oversized file is not tried again.
    if (attempt == 0 && validator && !oversize) co_return AttemptEnd::nextAttempt;
    deletePartialDownload(paths.part, paths.meta);
    co_return AttemptEnd::nextSource;
}

}  // namespace

Task<std::expected<QString, QString>> UpdateService::downloadUpdate(QStringList urls, QString fileName,
                                                                    std::function<void(double)> onProgress,
                                                                    std::optional<qint64> size) {
    return downloadUpdateWith(*this, urls, fileName, onProgress, size);
}

// The service travels in the frame: the caller may drop its object while this runs.
Task<std::expected<QString, QString>> UpdateService::downloadUpdateWith(
    UpdateService self, QStringList urls, QString fileName, std::function<void(double)> onProgress,
    std::optional<qint64> size) {
    if (urls.isEmpty())
        co_return std::unexpected(QStringLiteral("downloadUpdate called with empty url list"));
    // Filtering comes before ranking, so a refused source is not even probed. Each refusal is
    // logged, and the download goes on as long as one source remains.
    QStringList allowed;
    for (const QString& u : urls) {
        if (self.isAllowedSource(QUrl(u)))
            allowed << u;
        else
            self.log_.logWarn(kUpdateTag, QStringLiteral("Refused download source ") + hostOrMark(u) +
                                              QStringLiteral(": not https"));
    }
    if (allowed.isEmpty()) co_return std::unexpected(QStringLiteral("no https download source"));
    auto ranking = self.rankDownloadSources(allowed);
    const QStringList order = co_await ranking;
    const std::expected<QString, QString> folder = self.downloadFolder();
    if (!folder) co_return std::unexpected(folder.error());
    DownloadPaths paths;
    paths.target = QDir(*folder).filePath(fileName);
    paths.part = paths.target + QStringLiteral(".part");
    paths.meta = paths.part + QStringLiteral(".meta");
    auto walk = std::make_shared<DownloadWalk>();
    const BodyStream::Limits limits{self.settings_.headTimeoutMs, self.settings_.idleTimeoutMs};
    // A published size is the exact upper limit: with 73400320 bytes published, one byte more
    // fails the attempt. Without one the configured maximum applies.
    const SizeBound bound{size.value_or(self.settings_.maxDownloadBytes), size.has_value()};
    for (int i = 0; i < static_cast<int>(order.size()); ++i) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The clock and log go in as pointers and must stay valid until the attempt ends; this
            // frame holds self while it waits. paths and walk are the same for all attempts, which
            // is what lets a second one resume the first.
            auto trying = downloadAttempt(&self.clock_, &self.log_, limits, bound, i, order[i], attempt,
                                          paths, walk, onProgress);
            const AttemptEnd end = co_await trying;
            if (end == AttemptEnd::finished) co_return walk->finishedPath;
            if (end == AttemptEnd::nextSource) break;
        }
    }
    // Reports the error of the last attempt that recorded one. The general text is used when the
    // attempts ended without recording any, as after an invalid resume response.
    co_return std::unexpected(walk->lastError.value_or(QStringLiteral("All download sources exhausted")));
}

}  // namespace brenlow::update
