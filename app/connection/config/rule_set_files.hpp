#pragma once
// The rule-set files tessel needs in rule mode ("geosite-cn.mrs", "geoip-cn.mrs"): written from
// the base64 texts a subscription carries in its nodes' routing, else copied from the files the
// installer ships. The bulky texts are stripped from the node maps that travel on.

#include <QString>
#include <QStringList>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <functional>
#include <optional>

#include "foundation/background.hpp"

namespace brenlow::connection {

using foundation::kBackgroundTextChars;

// Minimum sizes of a usable shipped file; any other name needs 1 byte.
qint64 shippedRuleFileMinSize(const QString& name);

std::optional<boost::json::object> findRuleSetRouting(const boost::json::array& nodes);
void stripRuleSetsFromNodes(boost::json::array& nodes);
qsizetype ruleSetTextLength(const boost::json::array& nodes);

// Decodes and writes the two members present as non-empty texts; the first failure stops.
std::expected<void, QString> writeRuleSetFiles(const boost::json::object& routing, const QString& folder);
// Temporary folder beside the target, flushed file, renamed over the target (never deleted first).
std::expected<void, QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

struct InstallFolders {
    QString executableFolder;  // the running program's folder
    QString workingFolder;     // the current working folder
    static InstallFolders current();
};

QStringList findShippedRuleFiles(const QString& workFolder, const InstallFolders& where);
bool isUsableRuleFile(const QString& path, const QString& name);
// Copies a usable shipped file in for each name the work folder lacks.
void installShippedRuleSets(const QString& workFolder,
                            const InstallFolders& where = InstallFolders::current());

// Copies of the nodes with the rule-set files written and the texts removed; large texts are
// decoded and written by a background worker. Never fails: on failure the copies keep the texts.
boost::json::array extractNodesSync(const boost::json::array& nodes, const QString& workFolder);
void extractNodesInBackground(const boost::json::array& nodes, const QString& workFolder,
                              std::function<void(boost::json::array)> done);
void extractRuleSetsInBackground(const QString& configJson, const QString& workFolder,
                                 std::function<void()> done);

}  // namespace brenlow::connection
