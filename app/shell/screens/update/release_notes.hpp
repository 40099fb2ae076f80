#pragma once
// The rows the update dialog makes of a changelog: gaps for empty lines, bullets for "- " and
// "• ", Chinese lines translated in the English interface, and "**" spans in bold.
#include <QList>
#include <QString>

#include "foundation/language.hpp"

namespace brenlow::shell::screens {

struct NotePiece {
    QString text;
    bool bold = false;
    bool operator==(const NotePiece&) const = default;
};

struct NoteRow {
    bool gap = false;  // an empty line: 4 pixels of space
    bool bullet = false;
    QList<NotePiece> pieces;
    bool operator==(const NoteRow&) const = default;
};

QList<NoteRow> releaseNoteRows(const QString& changelog, foundation::AppLanguage language);

}  // namespace brenlow::shell::screens
