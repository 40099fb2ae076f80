/*
 * Turns a changelog into rows line by line: trim, look for a gap or a bullet, replace Chinese text
 * where the interface is English, then split into plain and bold pieces.
 */
#include "shell/screens/update/release_notes.hpp"

#include <QStringList>

namespace brenlow::shell::screens {

QList<NoteRow> releaseNoteRows(const QString& changelog, foundation::AppLanguage language) {
    QList<NoteRow> rows;
    for (const QString& raw : changelog.split(QLatin1Char('\n'))) {
        QString line = raw.trimmed();
        NoteRow row;
        if (line.isEmpty()) {
            row.gap = true;
            rows << row;
            continue;
        }
        if (line.startsWith(QLatin1String("- ")) || line.startsWith(QStringLiteral("• "))) {
            row.bullet = true;
            line = line.mid(2);
        }
        line = line.trimmed();
        if (!language.chinese && foundation::containsCjk(line))
            line = language.errorTextFor(line, QStringLiteral("Bug fixes and improvements"));
        // Odd pieces follow an opening marker: "plain **a** b **c" gives four, with a and the
        // unclosed c bold.
        const QStringList parts = line.split(QStringLiteral("**"));
        for (qsizetype i = 0; i < parts.size(); ++i)
            row.pieces << NotePiece{parts[i], i % 2 == 1};
        rows << row;
    }
    return rows;
}

}  // namespace brenlow::shell::screens
