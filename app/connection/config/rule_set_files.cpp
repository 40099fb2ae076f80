/*
 * Gets the two rule-set files into the work folder, from base64 texts in the nodes or from shipped
 * copies. Extraction finds the first routing that carries such a text, decodes and writes it, then
 * strips the texts from all nodes; installShippedRuleSets() follows in each case to fill in what
 * is still missing or too small. Inputs below kBackgroundTextChars are handled within the call,
 * larger ones go through runInBackground(). Failures to extract or copy are logged and do not stop
 * the caller.
 */
#include "connection/config/rule_set_files.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>

#include "foundation/background.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_map.hpp"
#include "platform/durable_file.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace {

namespace json = boost::json;

// Pairs of routing member and file name. hasRuleSetMember() and stripRuleSetsFromNodes() spell out
// the member names themselves, and shippedRuleFileMinSize() the file names, so a new pair needs
// changes there too.
const char* const kRuleSetMembers[][2] = {{"geosite_srs", "geosite-cn.mrs"}, {"geoip_srs", "geoip-cn.mrs"}};

bool hasRuleSetMember(const json::object& routing) {
    return routing.contains("geosite_srs") || routing.contains("geoip_srs");
}

json::array copyNodes(const json::array& nodes) {
    return nodes;
}

}  // namespace

qint64 shippedRuleFileMinSize(const QString& name) {
    if (name == QLatin1String("geosite-cn.mrs")) return 102400;
    if (name == QLatin1String("geoip-cn.mrs")) return 10240;
    return 1;
}

// Only the first matching node counts; members spread over several nodes are not combined. The
// key's presence is enough, even with an empty value. The result is a copy, so it survives
// stripping the nodes.
std::optional<json::object> findRuleSetRouting(const json::array& nodes) {
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        const auto* routing = node.as_object().if_contains("routing");
        if (routing && routing->is_object() && hasRuleSetMember(routing->as_object()))
            return routing->as_object();
    }
    return std::nullopt;
}

// Clears each node, not just the one the files were written from.
void stripRuleSetsFromNodes(json::array& nodes) {
    for (auto& node : nodes) {
        if (!node.is_object()) continue;
        auto* routing = node.as_object().if_contains("routing");
        if (!routing || !routing->is_object()) continue;
        json::object copy = routing->as_object();
        copy.erase("geosite_srs");
        copy.erase("geoip_srs");
        *routing = std::move(copy);
    }
}

qsizetype ruleSetTextLength(const json::array& nodes) {
    qsizetype total = 0;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        const auto* routing = node.as_object().if_contains("routing");
        if (!routing || !routing->is_object()) continue;
        for (const auto& member : kRuleSetMembers) {
            const auto* v = routing->as_object().if_contains(member[0]);
            if (v && v->is_string()) {
                const auto& s = v->as_string();
                // Counted in UTF-16 units, like the QString size that
                // extractRuleSetsInBackground() compares with the same limit. The sum covers all
                // nodes, though only one routing is decoded.
                total += QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).size();
            }
        }
    }
    return total;
}

std::expected<void, QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return std::unexpected("cannot create folder " + info.absolutePath());
    // A path ending in a slash has no file name, so a fixed one stands in.
    const QString name = info.fileName().isEmpty() ? QStringLiteral("mrs") : info.fileName();
    // Placed beside the target so that the final rename stays within one filesystem. QTemporaryDir
    // replaces the XXXXXX, which gives simultaneous writes of the same file separate folders.
    QTemporaryDir temp(QDir(info.absolutePath()).filePath('.' + name + ".tmp-XXXXXX"));
    if (!temp.isValid()) return std::unexpected("cannot create temporary folder: " + temp.errorString());
    // The temporary folder (and anything left in it) goes when `temp` does, on every path.
    const QString tempFile = temp.filePath(name);
    auto status = platform::replace_file_durably(
        info.absoluteFilePath().toStdString(), tempFile.toStdString(),
        std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (!status) return std::unexpected(QString::fromStdString(status.error().text));
    return {};
}

// The files are written one after the other, so a failure on geoip_srs leaves an already replaced
// geosite file in place.
std::expected<void, QString> writeRuleSetFiles(const json::object& routing, const QString& folder) {
    if (!QDir().mkpath(folder)) return std::unexpected("cannot create folder " + folder);
    for (const auto& member : kRuleSetMembers) {
        const auto* v = routing.if_contains(member[0]);
        // Absent, non-text and empty members are skipped, so success can also mean that nothing
        // was written.
        if (!v || !v->is_string() || v->as_string().empty()) continue;
        const auto& s = v->as_string();
        // Qt's default skips invalid characters and returns what is left; aborting keeps a damaged
        // text from replacing a good file.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray(s.data(), static_cast<qsizetype>(s.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::unexpected(QStringLiteral("invalid base64 in ") + QLatin1String(member[0]));
        auto written = writeFileAtomically(joinPath(folder, QLatin1String(member[1])), decoded.decoded);
        if (!written) return written;
    }
    return {};
}

InstallFolders InstallFolders::current() {
    return {QCoreApplication::applicationDirPath(), QDir::currentPath()};
}

// The order is the search priority, the work folder first. Blank entries and repeats are dropped,
// for instance when the program is started from its own folder.
QStringList findShippedRuleFiles(const QString& workFolder, const InstallFolders& where) {
    QStringList out;
    const QString cwd = where.workingFolder;
    for (QString f : {workFolder, where.executableFolder, cwd, joinPath(cwd, QStringLiteral("installer")),
                      joinPath(joinPath(cwd, QStringLiteral("ovra_client")), QStringLiteral("installer"))}) {
        f = f.trimmed();
        if (!f.isEmpty() && !out.contains(f)) out << f;
    }
    return out;
}

bool isUsableRuleFile(const QString& path, const QString& name) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.size() >= shippedRuleFileMinSize(name);
}

void installShippedRuleSets(const QString& workFolder, const InstallFolders& where) {
    QDir().mkpath(workFolder);
    for (const auto& member : kRuleSetMembers) {
        const QString name = QLatin1String(member[1]);
        const QString target = joinPath(workFolder, name);
        // A usable file is left alone, so rule sets written from a subscription survive if they
        // are large enough. A geosite file of 50000 bytes is below 102400 and is replaced when a
        // usable shipped one is found.
        if (isUsableRuleFile(target, name)) continue;
        for (const QString& folder : findShippedRuleFiles(workFolder, where)) {
            const QString source = joinPath(folder, name);
            // Also skips the work folder's own file, which has just failed this test as the
            // target.
            if (!isUsableRuleFile(source, name)) continue;
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) {
                logWarn("SRS", "Copy bundled " + name + " failed: " + in.errorString());
                break;
            }
            auto written = writeFileAtomically(target, in.readAll());
            if (written) {
                logInfo("SRS", "Copied bundled " + name + " to " + target);
            } else {
                logWarn("SRS", "Copy bundled " + name + " failed: " + written.error());
            }
            // The first usable source decides: after a failed read or write no further folder is
            // tried for this name, but the loop goes on to the other name.
            break;
        }
    }
}

json::array extractNodesSync(const json::array& nodes, const QString& workFolder) {
    json::array copies = copyNodes(nodes);
    if (auto routing = findRuleSetRouting(copies)) {
        // Writing comes before stripping, so the texts are not dropped until their files are on
        // disk.
        if (auto written = writeRuleSetFiles(*routing, workFolder); !written) {
            logWarn("SRS", "SRS node extraction failed: " + written.error());
            installShippedRuleSets(workFolder);
            return copyNodes(nodes);
        }
        stripRuleSetsFromNodes(copies);
    }
    installShippedRuleSets(workFolder);
    return copies;
}

namespace {

// Carries the outcome out of the worker, so that logging and installing happen in the completion
// function. `ok` starts true because nodes without rule sets are no failure.
struct WorkerResult {
    bool ok = true;
    QString error;
    json::array nodes;
};

}  // namespace

// Below the limit `done` runs before this function returns, so callers must have their state ready
// before the call.
void extractNodesInBackground(const json::array& nodes, const QString& workFolder,
                              std::function<void(json::array)> done) {
    if (ruleSetTextLength(nodes) < kBackgroundTextChars) {
        done(extractNodesSync(nodes, workFolder));
        return;
    }
    // The worker may run after the caller's array is gone, so it gets its own copy.
    json::array input = copyNodes(nodes);
    runInBackground<WorkerResult>(
        [input, workFolder]() mutable {
            WorkerResult r;
            r.nodes = std::move(input);
            if (auto routing = findRuleSetRouting(r.nodes)) {
                if (auto written = writeRuleSetFiles(*routing, workFolder); !written) {
                    r.ok = false;
                    r.error = written.error();
                    // Returns before stripping, so the nodes still carry their texts.
                    return r;
                }
                stripRuleSetsFromNodes(r.nodes);
            }
            return r;
        },
        [nodes = copyNodes(nodes), workFolder, done = std::move(done)](WorkerResult r) {
            if (!r.ok) logWarn("SRS", "SRS async node extraction failed: " + r.error);
            installShippedRuleSets(workFolder);
            // An empty result is replaced by the copy captured at the start.
            done(r.nodes.empty() ? nodes : std::move(r.nodes));
        });
}

void extractRuleSetsInBackground(const QString& configJson, const QString& workFolder,
                                 std::function<void()> done) {
    auto extract = [](const QString& text, const QString& folder) -> std::expected<void, QString> {
        boost::system::error_code ec;
        const QByteArray utf8 = text.toUtf8();
        json::value v = json::parse(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), ec);
        if (ec) return std::unexpected(QString::fromStdString(ec.message()));
        // Anything but an array is wrapped as a single entry; findRuleSetRouting() ignores it if
        // it is not an object.
        json::array list = v.is_array() ? v.as_array() : json::array{v};
        if (auto routing = findRuleSetRouting(list)) return writeRuleSetFiles(*routing, folder);
        return {};
    };
    if (configJson.size() < kBackgroundTextChars) {
        if (auto r = extract(configJson, workFolder); !r)
            logWarn("SRS", "SRS extraction failed: " + r.error());
        installShippedRuleSets(workFolder);
        done();
        return;
    }
    // Only success or failure comes back from the worker, so this warning has no error text,
    // unlike the direct path. `done` runs in either case.
    runInBackground<bool>(
        [extract, configJson, workFolder] { return extract(configJson, workFolder).has_value(); },
        [workFolder, done = std::move(done)](bool ok) {
            if (!ok) logWarn("SRS", QStringLiteral("SRS async extraction failed"));
            installShippedRuleSets(workFolder);
            done();
        });
}

}  // namespace brenlow::connection
