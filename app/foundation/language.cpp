/*
 * Chooses the Chinese or English wording the user sees: error messages, region and plan names,
 * expiry times and account names. An error text goes through userMessageFor, which unwraps it, to
 * errorTextFor, which walks keyword tables from top to bottom and answers with the first row that
 * matches, so the order of tables and rows is part of the rules. Names go through
 * translateRegionName, which replaces words from a table sorted longest first and drops the
 * ideographs no word covered. The sorted word lists are built once, on first use.
 */
#include "foundation/language.hpp"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace brenlow::foundation {

namespace {

using Needles = std::initializer_list<const char16_t*>;

// True on the first needle found, case-sensitively. An empty list gives false, so a row's {} adds
// nothing to its match.
bool hasAny(const QString& text, Needles needles) {
    for (const char16_t* n : needles)
        if (text.contains(QStringView(n))) return true;
    return false;
}

// An initializer_list only refers to its array. Brace-initialised inside a static table, that
// array lives as long as the table; a Row filled from a temporary list would be left with dangling
// needles.
struct Row {
    Needles lower;  // matched against the lower-cased text
    Needles raw;    // matched against the text as written
    const char16_t* zh;
    const char16_t* en;
};

struct OneLanguageRow {
    Needles lower;
    Needles raw;
    const char16_t* text;
};

// t is the trimmed text and l its lower-cased copy, made once by the caller; one needle from
// either list is enough.
bool matches(const QString& t, const QString& l, Needles lower, Needles raw) {
    return hasAny(l, lower) || hasAny(t, raw);
}

// Order counts here: errorOf in the HTTP client writes "HandshakeException:
// CERTIFICATE_VERIFY_FAILED: ..." for a refused certificate, which fits rows 4 and 5, and row 4
// has to win to give the more exact advice. Rows 1 and 2 repeat phrases of fatalStartKeywords(),
// so a new wording of those failures belongs in both places.
const Row kSharedRows1to6[] = {
    {{u"install_integrity_missing_core", u"core component missing"},
     {u"核心组件缺失"},
     u"核心组件缺失，请重新安装",
     u"Core component missing, please reinstall"},  // 1
    {{u"local_storage_full", u"no space left on device", u"errno = 28", u"errno=28"},
     {u"存储空间不足"},
     u"设备存储空间不足，请清理空间后重试",
     u"Device storage is full. Free up space and try again"},  // 2
    {{u"app subscribe grant"},
     {},
     u"订阅授权校验失败，请重新连接或更新客户端",
     u"Subscription authorization failed. Reconnect or update the app."},  // 3
    {{u"certificate_verify_failed", u"unable to get local issuer"},
     {},
     u"服务器证书验证失败，请校准系统时间并更新 Windows 根证书",
     u"Server certificate verification failed. Check system time and Windows root certificates"},  // 4
    {{u"handshakeexception", u"ssl handshake", u"tls handshake"},
     {},
     u"订阅服务器握手失败，请检查系统时间、安全软件或防火墙 HTTPS 拦截，并尝试切换网络",
     u"Subscription server handshake failed. Check system time, security software or firewall HTTPS "
     u"interception, then try another network"},  // 5
    {{u"socketexception", u"connection refused", u"connection timed out", u"network is unreachable"},
     {},
     u"无法连接服务器，请检查网络",
     u"Cannot reach server, check your network"},  // 6
};

// Tried after the time-out test, which takes the place of number 7 between the two shared tables.
// Row 12 comes before the Chinese code-error test, so "Error: email verification code has been
// sent" is reported as already sent, not as a wrong code.
const Row kSharedRows8to12[] = {
    {{u"subscription_no_active_plan"},
     {u"暂无有效套餐"},
     u"账号暂无有效套餐，请购买套餐后再连接",
     u"No active plan. Buy a plan before connecting."},  // 8
    {{u"subscription_expired"},
     {u"订阅已过期"},
     u"订阅已过期，请续费后再连接",
     u"Subscription expired. Renew before connecting."},  // 9
    {{u"subscription_unavailable"},
     {u"暂无可用订阅"},
     u"账号暂无可用订阅，请购买或续费后再连接",
     u"No available subscription. Buy or renew before connecting."},  // 10
    {{u"account_banned"},
     {u"账号已被暂停"},
     u"账号已被暂停使用，请联系客服",
     u"Account suspended. Contact support."},  // 11
    {{u"email verification code has been sent"},
     {},
     u"验证码已发送，请稍后再试",
     u"Code already sent, please try again later"},  // 12
};

// English texts turned into Chinese. Rows C9 and C10 name particular faults of the verification
// code and are read before the general code test that follows this table.
const OneLanguageRow kChineseRows1to12[] = {
    {{u"token is error"}, {}, u"账号信息已失效，请重新登录"},                    // C1
    {{u"current account is not claimable"}, {}, u"该账号无法升级，请重新注册"},  // C2
    {{u"device mismatch"}, {}, u"设备信息不匹配，请重新登录"},                   // C3
    {{u"too many requests", u"rate limit", u"frequently", u"register frequently"},
     {},
     u"操作过于频繁，请稍后再试"},  // C4
    {{u"email format is invalid", u"valid email address", u"email format is incorrect"},
     {},
     u"邮箱格式不正确"},                                                                      // C5
    {{u"email suffix is not in the whitelist"}, {}, u"邮箱后缀不在白名单内"},                 // C6
    {{u"email field is required", u"email can not be empty"}, {}, u"请输入邮箱"},             // C7
    {{u"password field is required"}, {}, u"请输入密码"},                                     // C8
    {{u"email verification code cannot be empty"}, {}, u"请输入邮箱验证码"},                  // C9
    {{u"email verification code must be 6 digits"}, {}, u"请输入 6 位数字验证码"},            // C10
    {{u"password must be at least", u"password must be greater"}, {}, u"密码至少需要 8 位"},  // C11
    {{u"password must contain"}, {}, u"密码需要包含字母和数字"},                              // C12
};

const OneLanguageRow kChineseRows14to20[] = {
    {{u"account already exists"}, {}, u"该账号已被注册"},             // C14
    {{u"account not found"}, {}, u"账号不存在"},                      // C15
    {{u"no recovery email"}, {}, u"该账号未绑定邮箱，无法找回密码"},  // C16
    {{u"email or password", u"incorrect password", u"password is incorrect", u"invalid credentials",
      u"authentication failed"},
     {},
     u"账号或密码错误"},                                                    // C17
    {{u"account has been suspended", u"banned"}, {}, u"账号已被暂停使用"},  // C18
    {{u"registration has closed"}, {}, u"暂不开放注册"},                    // C19
    {{u"account does not match"}, {}, u"账号信息不匹配"},                   // C20
};

// Takes Chinese texts as well as English ones, since either can turn up under an English
// interface. The first hit decides: "邮箱后缀不存在" stops at E4 with the domain message before E21 sees
// its "不存在".
const OneLanguageRow kEnglishRows[] = {
    {{}, {u"订阅令牌"}, u"Session expired, please log in again"},                                      // E1
    {{u"token is error"}, {u"token 无效"}, u"Session expired, please log in again"},                   // E2
    {{}, {u"邮箱格式不正确", u"账号格式不正确", u"Email format"}, u"Invalid email format"},            // E3
    {{u"email suffix is not in the whitelist"}, {u"邮箱后缀"}, u"Email domain is not allowed"},        // E4
    {{}, {u"请输入邮箱"}, u"Please enter your email"},                                                 // E5
    {{}, {u"请输入账号"}, u"Please enter your account"},                                               // E6
    {{}, {u"请输入密码"}, u"Please enter your password"},                                              // E7
    {{}, {u"邮箱不能为空"}, u"Please enter your email"},                                               // E8
    {{}, {u"密码长度至少", u"密码必须大于", u"密码至少"}, u"Password must be at least 8 characters"},  // E9
    {{}, {u"密码需要包含"}, u"Password must contain letters and numbers"},                             // E10
    {{u"email can not be empty"}, {}, u"Please enter your email"},                                     // E11
    {{u"email verification code cannot be empty"}, {}, u"Email verification code is required"},        // E12
    {{u"email verification code must be 6 digits"}, {}, u"Enter the 6-digit verification code"},       // E13
    {{u"incorrect email verification code"},
     {u"邮箱验证码", u"验证码错误"},
     u"Incorrect verification code"},                                                                 // E14
    {{}, {u"请求过于频繁", u"频繁", u"操作过于频繁"}, u"Too many attempts, please try again later"},  // E15
    {{}, {u"当前账号不可接管", u"无法升级"}, u"This account cannot be upgraded"},                     // E16
    {{}, {u"设备不匹配", u"设备信息"}, u"Device mismatch, please log in again"},                      // E17
    {{}, {u"鉴权失败", u"登录已过期"}, u"Session expired, please log in again"},                      // E18
    {{}, {u"未登录", u"请先登录"}, u"Please log in first"},                                           // E19
    {{}, {u"已被注册"}, u"This account is already taken"},                                            // E20
    {{}, {u"不存在"}, u"Account not found"},                                                          // E21
    {{}, {u"未绑定邮箱"}, u"No recovery email set, password cannot be reset"},                        // E22
    {{}, {u"账号或密码错误", u"密码错误"}, u"Incorrect account or password"},                         // E23
    {{u"email or password", u"incorrect password", u"password is incorrect", u"invalid credentials",
      u"authentication failed"},
     {},
     u"Incorrect account or password"},                            // E24
    {{}, {u"已被暂停", u"封禁"}, u"Account has been suspended"},   // E25
    {{}, {u"暂不开放注册"}, u"Registration is currently closed"},  // E26
    {{}, {u"账号信息不匹配"}, u"Account does not match"},          // E27
};

struct Word {
    const char16_t* zh;
    const char16_t* en;
};

// The region and node words: all a node name needs.
const Word kNodeWords[] = {
    {u"香港", u"Hong Kong"},
    {u"澳门", u"Macao"},
    {u"台湾", u"Taiwan"},
    {u"日本", u"Japan"},
    {u"韩国", u"Korea"},
    {u"蒙古", u"Mongolia"},
    {u"新加坡", u"Singapore"},
    {u"泰国", u"Thailand"},
    {u"马来西亚", u"Malaysia"},
    {u"印尼", u"Indonesia"},
    {u"印度尼西亚", u"Indonesia"},
    {u"越南", u"Vietnam"},
    {u"菲律宾", u"Philippines"},
    {u"柬埔寨", u"Cambodia"},
    {u"老挝", u"Laos"},
    {u"缅甸", u"Myanmar"},
    {u"印度", u"India"},
    {u"巴基斯坦", u"Pakistan"},
    {u"孟加拉", u"Bangladesh"},
    {u"斯里兰卡", u"Sri Lanka"},
    {u"尼泊尔", u"Nepal"},
    {u"阿联酋", u"UAE"},
    {u"沙特", u"Saudi Arabia"},
    {u"卡塔尔", u"Qatar"},
    {u"以色列", u"Israel"},
    {u"土耳其", u"Turkey"},
    {u"伊朗", u"Iran"},
    {u"英国", u"UK"},
    {u"德国", u"Germany"},
    {u"荷兰", u"Netherlands"},
    {u"法国", u"France"},
    {u"意大利", u"Italy"},
    {u"西班牙", u"Spain"},
    {u"葡萄牙", u"Portugal"},
    {u"瑞士", u"Switzerland"},
    {u"奥地利", u"Austria"},
    {u"比利时", u"Belgium"},
    {u"瑞典", u"Sweden"},
    {u"挪威", u"Norway"},
    {u"芬兰", u"Finland"},
    {u"丹麦", u"Denmark"},
    {u"冰岛", u"Iceland"},
    {u"爱尔兰", u"Ireland"},
    {u"波兰", u"Poland"},
    {u"捷克", u"Czechia"},
    {u"匈牙利", u"Hungary"},
    {u"罗马尼亚", u"Romania"},
    {u"保加利亚", u"Bulgaria"},
    {u"希腊", u"Greece"},
    {u"乌克兰", u"Ukraine"},
    {u"俄罗斯", u"Russia"},
    {u"爱沙尼亚", u"Estonia"},
    {u"拉脱维亚", u"Latvia"},
    {u"立陶宛", u"Lithuania"},
    {u"美国", u"United States"},
    {u"加拿大", u"Canada"},
    {u"墨西哥", u"Mexico"},
    {u"巴西", u"Brazil"},
    {u"阿根廷", u"Argentina"},
    {u"智利", u"Chile"},
    {u"哥伦比亚", u"Colombia"},
    {u"秘鲁", u"Peru"},
    {u"澳大利亚", u"Australia"},
    {u"新西兰", u"New Zealand"},
    {u"南非", u"South Africa"},
    {u"埃及", u"Egypt"},
    {u"尼日利亚", u"Nigeria"},
    {u"肯尼亚", u"Kenya"},
    {u"摩洛哥", u"Morocco"},
    {u"其他", u"Other"},
    {u"自动选择", u"Auto Select"},
    {u"备用", u"Backup"},
    {u"备份", u"Backup"},
    {u"专线", u"Dedicated"},
    {u"直连", u"Direct"},
    {u"中转", u"Relay"},
    {u"隧道", u"Tunnel"},
    {u"高级", u"Premium"},
    {u"标准", u"Standard"},
    {u"基础", u"Basic"},
    {u"试用", u"Trial"},
    {u"体验", u"Trial"},
    {u"高速", u"High Speed"},
    {u"极速", u"Ultra"},
    {u"稳定", u"Stable"},
    {u"低倍率", u"Low Rate"},
    {u"倍率", u"Rate"},
    {u"原生", u"Native"},
    {u"解锁", u"Unlock"},
    {u"游戏", u"Game"},
    {u"家宽", u"Residential"},
    {u"入口", u"Entry"},
    {u"出口", u"Exit"},
    {u"节点", u"Node"},
    {u"线路", u"Route"},
    {u"自动", u"Auto"},
};

// The plan words, after the node words in the full table.
const Word kPlanWords[] = {
    {u"基础版", u"Basic"},
    {u"高级版", u"Pro"},
    {u"专业版", u"Pro"},
    {u"旗舰版", u"Ultimate"},
    {u"标准版", u"Standard"},
    {u"试用版", u"Trial"},
    {u"套餐", u"Plan"},
    {u"月付", u"Monthly"},
    {u"季付", u"Quarterly"},
    {u"半年付", u"Half-year"},
    {u"年付", u"Yearly"},
    {u"两年付", u"Two years"},
    {u"三年付", u"Three years"},
    {u"一次性", u"One-time"},
    {u"每月", u"Monthly"},
    {u"每年", u"Yearly"},
    {u"流量", u"Traffic"},
    {u"速率", u"Speed"},
    {u"设备", u"Devices"},
    {u"无限制", u"Unlimited"},
    {u"无限", u"Unlimited"},
    {u"不限", u"Unlimited"},
    {u"不限速", u"Unthrottled"},
    {u"限速", u"Throttled"},
};

// Covers U+3400 to U+9FFF and U+F900 to U+FAFF. Full-width marks such as U+FF0C and U+3002 lie
// outside, as do kana and Hangul, so they neither count as CJK here nor get removed with a run.
const QRegularExpression& cjkRun() {
    static const QRegularExpression re(QStringLiteral("[\\x{3400}-\\x{9fff}\\x{f900}-\\x{faff}]+"));
    return re;
}

QString networkFailure(bool chinese) {
    return chinese ? QStringLiteral("网络请求失败，请检查网络")
                   : QStringLiteral("Request failed, please check your network");
}

}  // namespace

// Puts longer keys first, so a word is replaced before a shorter one inside it: with 印度 ahead of
// 印度尼西亚, Indonesia would come out as India. The sort is stable, so keys of equal length keep their
// given order; the argument stays unchanged.
WordPairs sortedMapEntries(const WordPairs& map) {
    WordPairs w = map;
    std::stable_sort(w.begin(), w.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return w;
}

const WordPairs& regionWordTable() {
    static const WordPairs words = [] {
        WordPairs w;
        for (const auto& e : kNodeWords)
            w.emplace_back(QString::fromUtf16(e.zh), QString::fromUtf16(e.en));
        // The sort mixes both tables by length, which lets 高级版 become Pro before the node word 高级
        // can turn it into Premium.
        for (const auto& e : kPlanWords)
            w.emplace_back(QString::fromUtf16(e.zh), QString::fromUtf16(e.en));
        return sortedMapEntries(w);
    }();
    return words;
}

// Without the plan words 高级版 comes out as Premium: 高级 is replaced and the left-over 版 is dropped
// by translateRegionName.
const WordPairs& nodeWordTable() {
    static const WordPairs words = [] {
        WordPairs w;
        for (const auto& e : kNodeWords)
            w.emplace_back(QString::fromUtf16(e.zh), QString::fromUtf16(e.en));
        return sortedMapEntries(w);
    }();
    return words;
}

QString localizedErrorText(const QString& errorText) {
    return AppLanguage::system().userMessageFor(errorText);
}

bool isChineseLocale(const QLocale& locale) {
    return locale.language() == QLocale::Chinese;
}

// A Traditional script or one of the three territories is enough for zh-TW; a Simplified Chinese
// locale for Singapore falls through to zh-CN, and a language other than Chinese gives en-US.
QString languageTagFor(const QLocale& locale) {
    if (!isChineseLocale(locale)) return QStringLiteral("en-US");
    const auto territory = locale.territory();
    if (locale.script() == QLocale::TraditionalHanScript || territory == QLocale::Taiwan ||
        territory == QLocale::HongKong || territory == QLocale::Macao)
        return QStringLiteral("zh-TW");
    return QStringLiteral("zh-CN");
}

QString currentLanguageTag() {
    return languageTagFor(QLocale::system());
}

bool containsCjk(const QString& text) {
    return cjkRun().match(text).hasMatch();
}

// Takes the wrappers off before the keyword tables see the text. The outer "Exception:" goes
// first, so a PlatformException inside it is still recognised; "HandshakeException:" stays, as
// only a leading "Exception:" is cut and row 5 needs that name.
QString AppLanguage::userMessageFor(const QString& errorText) const {
    QString s = errorText.trimmed();
    if (s.startsWith(QLatin1String("Exception:"))) s = s.mid(10).trimmed();
    if (s.startsWith(QLatin1String("PlatformException(")) && s.endsWith(QLatin1Char(')'))) {
        // Skips the 18 characters of "PlatformException(" and drops the closing bracket, 19 in
        // total. "PlatformException(start, VPN denied, null)" leaves "start, VPN denied, null",
        // and its second part becomes the text.
        const QString inner = s.mid(18, s.size() - 19);
        const QStringList parts = inner.split(QStringLiteral(", "));
        if (parts.size() >= 2 && !parts[1].trimmed().isEmpty()) s = parts[1].trimmed();
    }
    if (s.isEmpty()) return networkFailure(chinese);
    return errorTextFor(s);
}

// Trims and tests for empty again, so it does not rely on its caller for that. The shared tables
// answer in either language; after them the two languages part, and a text no row knows is
// returned trimmed, unless it holds Chinese under an English interface.
QString AppLanguage::errorTextFor(const QString& text, const std::optional<QString>& fallback) const {
    const QString t = text.trimmed();
    if (t.isEmpty()) return networkFailure(chinese);
    const QString l = t.toLower();
    auto answer = [this](const Row& r) { return QString::fromUtf16(chinese ? r.zh : r.en); };
    for (const auto& r : kSharedRows1to6)
        if (matches(t, l, r.lower, r.raw)) return answer(r);
    // Catches "TimeoutException: no complete response within 12000 ms". A text that also names a
    // password is left to the later rows.
    if (l.contains(QLatin1String("timeout")) && !l.contains(QLatin1String("password")))
        return pick(QStringLiteral("请求超时，请重试"), QStringLiteral("Request timed out, please retry"));
    for (const auto& r : kSharedRows8to12)
        if (matches(t, l, r.lower, r.raw)) return answer(r);
    if (chinese) {
        for (const auto& r : kChineseRows1to12)
            if (matches(t, l, r.lower, r.raw)) return QString::fromUtf16(r.text);
        // Both halves are needed: "email verification code is invalid" qualifies, while a text
        // that only mentions the code goes on to the next table.
        if (hasAny(l, {u"email code", u"email verification code"}) &&
            hasAny(l, {u"invalid", u"error", u"incorrect"}))
            return QStringLiteral("验证码错误，请重新获取");
        for (const auto& r : kChineseRows14to20)
            if (matches(t, l, r.lower, r.raw)) return QString::fromUtf16(r.text);
        return t;
    }
    for (const auto& r : kEnglishRows)
        if (matches(t, l, r.lower, r.raw)) return QString::fromUtf16(r.text);
    // Chinese must not reach an English interface, so the caller's fallback or else the network
    // message replaces it.
    if (containsCjk(t)) return fallback.value_or(networkFailure(false));
    return t;
}

QString AppLanguage::displaySubscriptionName(const QString& name) const {
    const QString s = name.trimmed();
    if (s.isEmpty()) return {};
    // Only a name with ideographs is rewritten; "Pro/Plus" keeps its spelling, though
    // translateRegionName would space out the slash. "Subscription" is the answer when nothing is
    // left of the name.
    if (!chinese && containsCjk(s)) return translateRegionName(s, QStringLiteral("Subscription"));
    return s;
}

QString translateRegionName(const QString& text, const QString& fallback) {
    return translateRegionName(text, fallback, regionWordTable());
}

// The steps depend on each other: marks, then words in the order given, then left-over ideographs,
// then spacing. The word list should come longest first, as sortedMapEntries leaves it.
// "香港专线（高级）01" becomes "Hong Kong Dedicated (Premium)01".
QString translateRegionName(const QString& text, const QString& fallback, const WordPairs& words) {
    QString s = text.trimmed();
    static const std::pair<const char16_t*, const char*> punctuation[] = {
        {u"，", ", "}, {u"。", ". "}, {u"、", ", "}, {u"：", ": "}, {u"；", "; "},
        {u"（", "("},  {u"）", ")"},  {u"【", "["},  {u"】", "]"},  {u"￥", "¥"},
    };
    // Done first because cjkRun() does not cover these marks, and beforeMark and afterOpen below
    // know only the ASCII ones.
    for (const auto& [from, to] : punctuation)
        s.replace(QString::fromUtf16(from), QString::fromUtf8(to));
    // The blanks keep neighbours apart, so 香港日本 does not become "Hong KongJapan"; extra ones are
    // collapsed later.
    for (const auto& [zh, en] : words)
        s.replace(zh, QLatin1Char(' ') + en + QLatin1Char(' '));
    s.replace(cjkRun(), QStringLiteral(" "));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    static const QRegularExpression beforeMark(QStringLiteral("\\s+([,.;:)\\]])"));
    static const QRegularExpression afterOpen(QStringLiteral("([(\\[])\\s+"));
    static const QRegularExpression slash(QStringLiteral("\\s*([/|])\\s*"));
    static const QRegularExpression edges(QStringLiteral("^[,.;:·/|_\\-\\s]+|[,.;:·/|_\\-\\s]+$"));
    s = s.replace(spaces, QStringLiteral(" ")).trimmed();
    s.replace(beforeMark, QStringLiteral("\\1"));
    s.replace(afterOpen, QStringLiteral("\\1"));
    s.replace(slash, QStringLiteral(" \\1 "));
    s = s.replace(spaces, QStringLiteral(" ")).trimmed();
    // Removes separators left at the ends by dropped words: "套餐-某" is "Plan -" by now and ends as
    // "Plan".
    s.replace(edges, QString());
    s = s.trimmed();
    return s.isEmpty() ? fallback : s;
}

// Gives local time to the minute, with the seconds cut off; 1700000000 is "2023-11-14 22:13" in
// UTC. Times before 1970 are accepted.
std::optional<QString> formatExpiry(qint64 unixSeconds) {
    constexpr qint64 limitMs = 8'640'000'000'000'000;
    // Checked in seconds before the multiplication, so unixSeconds * 1000 stays within limitMs and
    // cannot overflow.
    if (unixSeconds > limitMs / 1000 || unixSeconds < -limitMs / 1000) return std::nullopt;
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(unixSeconds * 1000);
    const QDate d = t.date();
    const QTime h = t.time();
    return QString::number(d.year()) + QLatin1Char('-') +
           QStringLiteral("%1").arg(d.month(), 2, 10, QLatin1Char('0')) + QLatin1Char('-') +
           QStringLiteral("%1").arg(d.day(), 2, 10, QLatin1Char('0')) + QLatin1Char(' ') +
           QStringLiteral("%1").arg(h.hour(), 2, 10, QLatin1Char('0')) + QLatin1Char(':') +
           QStringLiteral("%1").arg(h.minute(), 2, 10, QLatin1Char('0'));
}

// A trial account gets the fixed label even when it has an id or email. Otherwise a display id
// that is not blank wins, trimmed, then the email as given, then the word for unknown.
QString accountDisplayName(AccountKind kind, const std::optional<QString>& displayId,
                           const std::optional<QString>& email, AppLanguage language) {
    if (kind == AccountKind::trial)
        return language.pick(QStringLiteral("试用账号"), QStringLiteral("Trial account"));
    if (displayId && !displayId->trimmed().isEmpty()) return displayId->trimmed();
    if (email) return *email;
    return language.pick(QStringLiteral("未知"), QStringLiteral("Unknown"));
}

}  // namespace brenlow::foundation
