#pragma once
// The small pure rules the account screens and requests share: e-mail, code and password forms,
// the e-mail suffix whitelist and invite reward of the guest configuration, and invite codes read
// from bare codes, invite links and install links.
#include <QString>
#include <QStringList>
#include <boost/json/object.hpp>
#include <optional>

namespace brenlow::account {

bool isEmailFormat(const QString& text);
bool isSixDigitCode(const QString& text);
bool meetsPasswordRule(const QString& text);

struct EmailWhitelist {
    bool enabled = false;
    QStringList suffixes;
};
EmailWhitelist parseEmailWhitelist(const boost::json::object& data);
bool isEmailAllowed(const EmailWhitelist& whitelist, const QString& email);

struct InviteConfig {
    int rewardHours = 168;
};
InviteConfig parseInviteConfig(const boost::json::object& data);
std::optional<int> rewardHoursOf(const boost::json::value* value);

struct InviteCodeExtractor {
    static std::optional<QString> extract(const std::optional<QString>& text);
};
std::optional<QString> inviteCodeFromInstallLink(const std::optional<QString>& text);

}  // namespace brenlow::account
