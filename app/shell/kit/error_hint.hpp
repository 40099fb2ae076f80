#pragma once
// Sorts a connection error text into one of six kinds, each with a short title and advice in the
// interface language; the text itself, localized, stays available as the detail.
#include <QString>

#include "foundation/language.hpp"

namespace brenlow::shell::kit {

struct ErrorHint {
    QString title;
    QString hint;
    QString detail;
};

ErrorHint mapErrorHint(const QString& errorText, foundation::AppLanguage language);

}  // namespace brenlow::shell::kit
