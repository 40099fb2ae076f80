#pragma once
// The words of the privacy and service notice, in the interface language.
#include <QString>

#include "foundation/language.hpp"

namespace brenlow::shell::screens {

struct PrivacyTexts {
    QString title;
    QString body;  // lines joined by '\n', with the empty lines between sections
    QString viewTerms;
    QString viewPrivacy;
    QString decline;
    QString agree;
    QString refusal;      // after a decline
    QString linkFailure;  // when no address of a legal page opened
};

PrivacyTexts privacyTexts(foundation::AppLanguage language);

}  // namespace brenlow::shell::screens
