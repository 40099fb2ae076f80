#pragma once
// The files of an installer download in the user's own folder inside the temporary folder
// (UpdateService::downloadFolder): the installer, its partial file (".part") and the resume
// record beside it (".part.meta", which source the bytes came from and that source's
// validator). Both partial files are the user's alone. Also the pure readers of the replies a
// resumed download depends on.
#include <QString>
#include <optional>

#include "foundation/http_client.hpp"

namespace brenlow::update {

struct ResumeRecord {
    QString url;
    QString validator;
    bool operator==(const ResumeRecord&) const = default;
};

struct ContentRange {
    qint64 start = 0;
    std::optional<qint64> total;  // absent for "*"
    bool operator==(const ContentRange&) const = default;
};

// TEMP when set, else the system's temporary folder.
QString tempFolder();

// The reply's ETag when present and not empty, else its Last-Modified, else nothing.
std::optional<QString> validatorFromHeaders(const foundation::HttpHeaders& headers);
// "bytes <start>-<end>/<total or *>", letter case ignored.
std::optional<ContentRange> parseContentRange(const std::optional<QString>& value);

// A valid record: a JSON object with version 1 and non-empty url and validator.
std::optional<ResumeRecord> readResumeRecord(const QString& metaPath);
// Written as {"version":1,"url":...,"validator":...} and flushed to disk; false on failure.
bool writeResumeRecord(const QString& metaPath, const ResumeRecord& record);
// Removes the partial file and then its record; failures are ignored.
void deletePartialDownload(const QString& partPath, const QString& metaPath);
// Size of the partial file; 0 when it is missing or unreadable.
qint64 partialFileLength(const QString& partPath);

}  // namespace brenlow::update
