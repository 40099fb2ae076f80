/*
 * Turns user-typed text and guest-configuration members into checked values, with input that fits
 * no rule ending as false, no value or a default. Addresses, whitelist suffixes and invite codes
 * are trimmed and lowercased before they are compared, so case and outer blanks do not matter
 * there. The whitelist parsed from the configuration is what the address check later consumes.
 * Install links pass one extra test and then take the same extraction path as other invite links.
 */
#include "account/input_rules.hpp"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <boost/json/serialize.hpp>
#include <cmath>

namespace brenlow::account {

namespace {

// Anchoring makes the pattern cover the whole text. Without it a longer text that merely contains
// six digits would pass as a six-digit code.
bool fullMatch(const QString& pattern, const QString& text) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(text).hasMatch();
}

// Accepts lower case only, so callers lowercase first.
bool isCode(const QString& t) { return fullMatch(QStringLiteral("[a-z0-9]{6}"), t); }

QString valueText(const boost::json::value& v) {
    if (v.is_string()) return QString::fromUtf8(v.get_string().data(), static_cast<qsizetype>(v.get_string().size()));
    return QString::fromStdString(boost::json::serialize(v));
}

std::optional<QUrl> parseLink(const QString& t) {
    const QString withScheme = t.startsWith(QLatin1String("www.")) ? QStringLiteral("https://") + t : t;
    QUrl url(withScheme, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace

bool isEmailFormat(const QString& text) { return fullMatch(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+"), text); }
bool isSixDigitCode(const QString& text) { return fullMatch(QStringLiteral("\\d{6}"), text); }

// "abcdefg1" passes; "abcdefgh" lacks a digit and "abc1" is too short.
bool meetsPasswordRule(const QString& text) {
    if (text.size() < 8) return false;
    static const QRegularExpression letter(QStringLiteral("[a-zA-Z]")), digit(QStringLiteral("\\d"));
    return letter.match(text).hasMatch() && digit.match(text).hasMatch();
}

EmailWhitelist parseEmailWhitelist(const boost::json::object& data) {
    const auto* v = data.if_contains("email_whitelist_suffix");
    // Missing, null, false, 0 and "0" all mean that the whitelist is off, which lets every address
    // through.
    if (!v || v->is_null() || (v->is_bool() && !v->get_bool()) || (v->is_number() && v->to_number<double>() == 0) ||
        (v->is_string() && v->get_string() == "0"))
        return {};
    QStringList raw;
    if (v->is_array()) {
        for (const auto& item : v->get_array()) raw << valueText(item);
    } else if (v->is_string()) {
        raw = valueText(*v).split(QLatin1Char(','));
    }
    EmailWhitelist w;
    for (const QString& item : raw) {
        const QString s = item.trimmed().toLower();
        // "Example.com, test.org,,example.com" ends as example.com and test.org: blanks and
        // repeats are dropped.
        if (s.isEmpty() || w.suffixes.contains(s)) continue;
        w.suffixes << s;
    }
    w.enabled = !w.suffixes.isEmpty();
    return w;
}

bool isEmailAllowed(const EmailWhitelist& w, const QString& email) {
    if (!w.enabled) return true;
    const QString e = email.trimmed().toLower();
    const qsizetype at = e.indexOf(QLatin1Char('@'));
    // Rejects an address without "@" and one with nothing after it.
    if (at < 0 || at + 1 >= e.size()) return false;
    // The domain must equal a suffix exactly, so "mail.example.com" does not match "example.com".
    return w.suffixes.contains(e.mid(at + 1));
}

std::optional<int> rewardHoursOf(const boost::json::value* v) {
    if (!v) return std::nullopt;
    double n = 0;
    if (v->is_number()) {
        n = v->to_number<double>();
    } else if (v->is_string()) {
        bool ok = false;
        n = valueText(*v).trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The range is checked before the cast, so the result fits an int. 0.9 is refused and 24.9
    // becomes 24.
    if (!std::isfinite(n) || n < 1 || n > 2.0e9) return std::nullopt;
    return static_cast<int>(std::trunc(n));
}

// An unusable first member, such as 0, falls through to the second; if neither is usable the
// default hours stay.
InviteConfig parseInviteConfig(const boost::json::object& data) {
    InviteConfig c;
    if (auto h = rewardHoursOf(data.if_contains("invite_trial_reward_hour")))
        c.rewardHours = *h;
    else if (auto t = rewardHoursOf(data.if_contains("try_out_hour")))
        c.rewardHours = *t;
    return c;
}

std::optional<QString> InviteCodeExtractor::extract(const std::optional<QString>& text) {
    QString t = text.value_or(QString()).trimmed();
    if (t.isEmpty()) return std::nullopt;
    t = t.toLower();
    if (isCode(t)) return t;
    const auto url = parseLink(t);
    if (!url) return std::nullopt;
    const QUrlQuery query(*url);
    // Query keys are tried in this order, ahead of the path. A value that is no code does not end
    // the search: "?ref=abc&code=ab12cd" gives ab12cd.
    for (const char* key : {"invite_code", "invite", "ref", "code"}) {
        if (!query.hasQueryItem(QLatin1String(key))) continue;
        const QString v = query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded).trimmed().toLower();
        if (isCode(v)) return v;
    }
    QStringList segments;
    // Leading and doubled slashes produce empty parts, which are dropped so that neighbours can be
    // compared.
    for (const QString& s : url->path(QUrl::FullyDecoded).split(QLatin1Char('/'))) {
        const QString seg = s.trimmed().toLower();
        if (!seg.isEmpty()) segments << seg;
    }
    // Takes the segment right after "invite", so "/app/invite/ab12cd" gives ab12cd.
    for (qsizetype i = 1; i < segments.size(); ++i)
        if (segments[i - 1] == QLatin1String("invite") && isCode(segments[i])) return segments[i];
    // Without "invite" a code counts only when it is the entire path.
    if (segments.size() == 1 && isCode(segments[0])) return segments[0];
    return std::nullopt;
}

std::optional<QString> inviteCodeFromInstallLink(const std::optional<QString>& text) {
    const QString t = text.value_or(QString()).trimmed().toLower();
    if (t.isEmpty()) return std::nullopt;
    const auto url = parseLink(t);
    if (!url) return std::nullopt;
    // A bare code or an ordinary invite link stops here, because it lacks invite_install=1.
    if (QUrlQuery(*url).queryItemValue(QStringLiteral("invite_install")) != QLatin1String("1")) return std::nullopt;
    return InviteCodeExtractor::extract(t);
}

}  // namespace brenlow::account
