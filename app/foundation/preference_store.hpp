#pragma once
// The app's key-value preference store: one JSON object in a file of the preference folder,
// read once at start and rewritten whole (atomically) on every change. Values are texts, flags,
// integers, reals and text lists; a read with the wrong type answers nothing, as a missing key.
// Secrets do not belong here (SecretStore).

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace brenlow::foundation {

class PreferenceStore {
  public:
    // An empty store that is never written (tests, and a store whose folder is unusable).
    PreferenceStore() = default;
    explicit PreferenceStore(QString filePath) : path_(std::move(filePath)) {}

    // Reads the file. A missing file is an empty store; an unreadable one is moved aside to
    // "<file>.bad" (so it is not overwritten unseen) and the store starts empty. Answers the error
    // text, or an empty text.
    QString load();

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool contains(const QString& key) const { return values_.contains(key); }
    QStringList keys() const { return values_.keys(); }

    // Each write answers false when the file could not be written (the value is kept in memory).
    bool setString(const QString& key, const QString& value);
    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, qint64 value);
    bool setDouble(const QString& key, double value);
    bool setStringList(const QString& key, const QStringList& value);
    bool remove(const QString& key);
    bool removeAll(const QStringList& keys);

    const QString& filePath() const { return path_; }

  private:
    bool put(const QString& key, QJsonValue value);
    bool save();

    QString path_;
    QJsonObject values_;
};

}  // namespace brenlow::foundation
