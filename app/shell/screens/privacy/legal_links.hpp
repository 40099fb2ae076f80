#pragma once
// Where the terms and the privacy policy live: the legal pages' host over HTTPS, with a second
// host for the same pages that is tried when the first cannot be opened.
#include <QString>
#include <QStringList>

namespace brenlow::shell::screens {

struct LegalPages {
    QString host;
    QString fallbackHost;

    // The built-in hosts; the fallback is restored from its scrambled form.
    static LegalPages builtIn();
    QString termsUrl() const;
    QString privacyUrl() const;
};

// The restored fallback text may still carry scheme prefixes; every one of them goes.
QString withoutHttpsPrefix(QString text);

// The addresses to try for `address`, in order: on the legal host, the address and then the same
// address on the fallback host; on another host, the address alone; unparsable, none.
QStringList legalLinkCandidates(const QString& address, const LegalPages& pages);

}  // namespace brenlow::shell::screens
