/*
 * Keeps the preferences as one JSON object in memory and answers reads from it. load fills that
 * object, so it has to run before the reads, and it drops whatever was held before. The setters go
 * through put, which skips unchanged values, and then save, which writes the whole object out.
 */
#include "foundation/preference_store.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

#include "platform/durable_file.hpp"

namespace brenlow::foundation {

QString PreferenceStore::load() {
    values_ = {};
    if (path_.isEmpty()) return {};
    QFile file(path_);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) return file.errorString();
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(bytes, &err);
    // Valid JSON whose root is not an object, such as a list, is moved aside too. A file that
    // could not be opened was left in place above.
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        values_ = doc.object();
        return {};
    }
    const QString bad = path_ + ".bad";
    // QFile::rename does not overwrite, so an earlier .bad file has to go first; just the latest
    // one is kept.
    QFile::remove(bad);
    QFile::rename(path_, bad);
    return QStringLiteral("preference file unreadable: ") + err.errorString();
}

std::optional<QString> PreferenceStore::getString(const QString& key) const {
    const auto v = values_.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<bool> PreferenceStore::getBool(const QString& key) const {
    const auto v = values_.value(key);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

std::optional<qint64> PreferenceStore::getInt(const QString& key) const {
    const auto v = values_.value(key);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // 3.0 reads as 3, but 3.5 reads as missing. The 9.0e15 limit sits just below 2^53 (about
    // 9.007e15), up to which a double holds each integer exactly.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<double> PreferenceStore::getDouble(const QString& key) const {
    const auto v = values_.value(key);
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
}

std::optional<QStringList> PreferenceStore::getStringList(const QString& key) const {
    const auto v = values_.value(key);
    if (!v.isArray()) return std::nullopt;
    QStringList out;
    for (const auto& item : v.toArray()) {
        // One element that isn't a text rejects the whole list, while an empty array is a valid
        // empty list.
        if (!item.isString()) return std::nullopt;
        out << item.toString();
    }
    return out;
}

bool PreferenceStore::setString(const QString& key, const QString& value) {
    return put(key, value);
}
bool PreferenceStore::setBool(const QString& key, bool value) {
    return put(key, value);
}
bool PreferenceStore::setInt(const QString& key, qint64 value) {
    return put(key, value);
}
bool PreferenceStore::setDouble(const QString& key, double value) {
    return put(key, value);
}
bool PreferenceStore::setStringList(const QString& key, const QStringList& value) {
    return put(key, QJsonArray::fromStringList(value));
}

bool PreferenceStore::remove(const QString& key) {
    if (!values_.contains(key)) return true;
    values_.remove(key);
    return save();
}

bool PreferenceStore::removeAll(const QStringList& keys) {
    bool changed = false;
    for (const auto& k : keys) {
        if (values_.contains(k)) {
            values_.remove(k);
            changed = true;
        }
    }
    // One save covers the batch, and none happens when no key was present.
    return changed ? save() : true;
}

bool PreferenceStore::put(const QString& key, QJsonValue value) {
    if (values_.value(key) == value) return true;
    values_.insert(key, std::move(value));
    return save();
}

bool PreferenceStore::save() {
    // A store without a path counts as saved, so its writes succeed in memory alone.
    if (path_.isEmpty()) return true;
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Compact);
    const std::filesystem::path target = QFile::encodeName(path_).toStdString();
    auto temp = target;
    temp += ".tmp";
    return platform::replace_file_durably(target, temp, std::string_view(bytes.constData(), bytes.size()))
        .has_value();
}

}  // namespace brenlow::foundation
