#include "shell/screens/privacy/legal_links.hpp"

#include <QUrl>

#include "foundation/backend_settings.hpp"

namespace brenlow::shell::screens {

namespace {
constexpr const char* kLegalHost = "legal.brenlow.example";
// The fallback host, scrambled with the built-in key; it restores with its scheme prefix.
constexpr const char* kFallbackLegalHost =
    "2a06471e1f0a580207561e4c5e1d535a365c511c095e1b421c1d1c55535d425a27";
}  // namespace

LegalPages LegalPages::builtIn() {
    return LegalPages{QString::fromLatin1(kLegalHost),
                      withoutHttpsPrefix(foundation::restoreBuiltInValue(kFallbackLegalHost))};
}

QString LegalPages::termsUrl() const {
    return QStringLiteral("https://%1/terms").arg(host);
}
QString LegalPages::privacyUrl() const {
    return QStringLiteral("https://%1/privacy").arg(host);
}

QString withoutHttpsPrefix(QString text) {
    return text.remove(QStringLiteral("https://"));
}

QStringList legalLinkCandidates(const QString& address, const LegalPages& pages) {
    const QUrl url(address, QUrl::StrictMode);
    // Text without a scheme, such as legal.brenlow.example/terms, parses as a mere relative path
    // and therefore yields no candidates.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return {};
    if (url.host().compare(pages.host, Qt::CaseInsensitive) != 0 || pages.fallbackHost.isEmpty())
        return {address};
    QUrl other = url;
    other.setHost(pages.fallbackHost);
    // A fallback host that is not a valid name makes the URL invalid; the original address is then
    // the only candidate.
    if (!other.isValid()) return {address};
    return {address, other.toString()};
}

}  // namespace brenlow::shell::screens
