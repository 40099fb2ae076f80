/*
 * Holds the rules that turn loose backend and environment values into fixed account values. The
 * kind of an account and its display id are settled by the backend's own text where there is one,
 * and otherwise worked out from the address. Numbers are read from several JSON forms, with 0 for
 * what cannot be read.
 */
#include "account/account_state.hpp"

#include <boost/json/serialize.hpp>
#include <cmath>

namespace brenlow::account {

// Starts from a fresh state, so a field not named here falls back to its default, including ones
// added later. The device id is kept because it does not belong to the user.
AccountState AccountState::signedOut(const AccountState& current) {
    AccountState s;
    s.status = AccountStatus::ready;
    s.initialized = true;
    s.deviceId = current.deviceId;
    return s;
}

AccountDomains AccountDomains::fromEnvironment() {
    AccountDomains d{QStringLiteral("trial.brenlow.app"), QStringLiteral("u.brenlow.app"),
                     QStringLiteral("g.brenlow.app")};
    if (const QByteArray t = qgetenv("BRENLOW_TRIAL_EMAIL_DOMAIN"); !t.isEmpty()) d.trialDomain = QString::fromUtf8(t).trimmed();
    if (const QByteArray g = qgetenv("BRENLOW_GENERATED_EMAIL_DOMAINS"); !g.isEmpty()) {
        const QStringList parts = QString::fromUtf8(g).split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!parts.isEmpty()) d.generatedSubdomain1 = parts[0].trimmed();
        // "one, two" sets both names, while "one" alone is used for both, so the second default
        // does not linger.
        d.generatedSubdomain2 = parts.size() > 1 ? parts[1].trimmed() : d.generatedSubdomain1;
    }
    return d;
}

// The explicit text beats the ghost flag, and the flag beats the address. Text that is unknown or
// missing falls through to the next test.
AccountKind accountKindOf(const std::optional<QString>& kindText, const std::optional<QString>& userName,
                          bool ghost, const AccountDomains& domains) {
    const QString k = kindText.value_or(QString()).trimmed().toLower();
    if (k == QLatin1String("trial")) return AccountKind::trial;
    if (k == QLatin1String("account") || k == QLatin1String("username") || k == QLatin1String("email"))
        return AccountKind::account;
    if (ghost) return AccountKind::trial;
    const QString n = userName.value_or(QString()).trimmed().toLower();
    // Prefix and domain must both match; a "ghost_" address elsewhere is a regular account.
    if (n.startsWith(QLatin1String("ghost_")) && n.endsWith(QLatin1Char('@') + domains.trialDomain.toLower()))
        return AccountKind::trial;
    return AccountKind::account;
}

std::optional<QString> displayIdOf(AccountKind kind, const std::optional<QString>& displayId,
                                   const std::optional<QString>& email, const AccountDomains& domains) {
    const QString d = displayId.value_or(QString()).trimmed();
    if (!d.isEmpty()) return d;
    const QString e = email.value_or(QString()).trimmed();
    if (e.isEmpty() || kind == AccountKind::trial) return std::nullopt;
    const QString lower = e.toLower();
    for (const QString& sub : {domains.generatedSubdomain1, domains.generatedSubdomain2}) {
        if (sub.isEmpty() || !lower.endsWith(QLatin1Char('@') + sub.toLower())) continue;
        const qsizetype at = e.indexOf(QLatin1Char('@'));
        if (at >= 1) return e.left(at);
    }
    return e;
}

qint64 intOf(const boost::json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<qint64>(v->get_uint64());
    if (v->is_double()) {
        const double d = std::trunc(v->get_double());
        // Casting a double outside the range of qint64 is undefined, so such values give 0.
        // Truncation turns 3.9 into 3 and -3.9 into -3.
        if (!std::isfinite(d) || std::abs(d) > 9.2e18) return 0;
        return static_cast<qint64>(d);
    }
    QString text;
    if (v->is_string())
        text = QString::fromUtf8(v->get_string().data(), static_cast<qsizetype>(v->get_string().size()));
    else
        text = QString::fromStdString(boost::json::serialize(*v));
    bool ok = false;
    // Only whole numbers pass: " 12 " gives 12, "12.5" gives 0.
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

std::optional<qint64> positiveIntOrNull(const boost::json::value* v) {
    const qint64 n = intOf(v);
    if (n > 0) return n;
    return std::nullopt;
}

QString accountStatusName(AccountStatus s) {
    switch (s) {
    case AccountStatus::idle: return QStringLiteral("AccountStatus.idle");
    case AccountStatus::loading: return QStringLiteral("AccountStatus.loading");
    case AccountStatus::ready: return QStringLiteral("AccountStatus.ready");
    case AccountStatus::error: return QStringLiteral("AccountStatus.error");
    }
    return {};
}

}  // namespace brenlow::account
