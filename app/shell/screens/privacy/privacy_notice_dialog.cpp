/*
 * Shows the privacy notice over the shell's window and turns the user's choice into an awaitable
 * bool. The constructor builds the content for the frame first, then finds the buttons in the
 * finished widget tree and connects them. Both actions end in finish, which hides the dialog,
 * reports the choice and schedules deletion. runPrivacyNoticeDialog wraps this in a coroutine and
 * also answers false when the dialog is destroyed undecided.
 */
#include "shell/screens/privacy/privacy_notice_dialog.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <memory>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/screens/link_button.hpp"
#include "shell/screens/privacy/privacy_texts.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {

// A shield with a check mark, in the accent colour.
QIcon privacyIcon() {
    QPixmap pm(QSize(40, 40));
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(20, 5);
    shield.lineTo(33, 10);
    // The two curves mirror each other around x = 20 (33 against 7, 28 against 12), so a change on
    // one side needs its counterpart on the other.
    shield.cubicTo(33, 22, 28, 31, 20, 35);
    shield.cubicTo(12, 31, 7, 22, 7, 10);
    shield.closeSubpath();
    p.setPen(QPen(kit::color(AppPalette::accentBright), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(shield);
    QPainterPath tick;
    tick.moveTo(14.5, 20);
    tick.lineTo(18.5, 24);
    tick.lineTo(26, 16);
    p.drawPath(tick);
    return QIcon(pm);
}

// Lays its children out left to right and wraps them, `gap` apart both ways.
class WrapRow : public QWidget {
  public:
    WrapRow(int gap, QWidget* parent) : QWidget(parent), gap_(gap) {
        QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    // The row becomes the parent because arrange sets positions relative to it; it then also owns
    // the child. Placing waits for the next resize event.
    void add(QWidget* w) {
        w->setParent(this);
        items_.push_back(w);
    }
    // Together with the size policy, this makes the enclosing layout ask for the height at its
    // real width, so that a second line of links gets its room.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(width, false); }
    QSize sizeHint() const override {
        return QSize(width() > 0 ? width() : 320, heightForWidth(width() > 0 ? width() : 320));
    }

  protected:
    void resizeEvent(QResizeEvent*) override { arrange(width(), true); }

  private:
    // Measuring and placing share this one pass, so the height reported to the layout matches the
    // positions set later; with apply false nothing moves.
    int arrange(int width, bool apply) const {
        int x = 0, y = 0, rowH = 0;
        for (QWidget* w : items_) {
            const QSize s = w->sizeHint();
            // With gap 8 and width 320, children of 150x30 and 180x30 wrap: x is 158 after the
            // first, 158 + 180 exceeds 320, so the second starts at y = 38 and the total is 68.
            // The test x > 0 keeps a child wider than the row from leaving an empty line above
            // itself.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += rowH + gap_;
                rowH = 0;
            }
            if (apply) w->setGeometry(x, y, std::min(s.width(), width), s.height());
            x += s.width() + gap_;
            rowH = std::max(rowH, s.height());
        }
        return y + rowH;
    }
    int gap_;
    std::vector<QWidget*> items_;
};

}  // namespace

PrivacyNoticeDialog::PrivacyNoticeDialog(foundation::AppLanguage language, const LegalPages& pages,
                                         Handlers handlers, QWidget* window)
    : DialogFrame(
          [&] {
              // This runs before the base class is constructed, so it may use the parameters but
              // none of the dialog's members.
              const PrivacyTexts t = privacyTexts(language);
              auto* body = new QWidget;
              auto* v = new QVBoxLayout(body);
              v->setContentsMargins(18, 16, 18, 16);
              v->setSpacing(0);
              v->addWidget(new TextView(t.body, kit::textStyle(13, 400, std::nullopt, 1.45),
                                        kit::color(AppPalette::textSecondary)));
              v->addSpacing(12);
              auto* links = new WrapRow(8, body);
              links->add(new LinkButton(t.viewTerms, {}, body));
              links->add(new LinkButton(t.viewPrivacy, {}, body));
              v->addWidget(links);
              v->addSpacing(10);
              auto* addresses = new QLabel(pages.termsUrl() + QLatin1Char('\n') + pages.privacyUrl(), body);
              // Selectable text lets the user copy an address even when the launcher opens none.
              addresses->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
              addresses->setFont(kit::textStyle(11, 400).font());
              addresses->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                           .arg(kit::cssColour(AppPalette::textFaint)));
              addresses->setWordWrap(false);
              addresses->setObjectName(QStringLiteral("legal-addresses"));
              v->addWidget(addresses);
              // The actions start with empty taps because there is no finished dialog to call yet;
              // the constructor body sets the real ones.
              return Content{.title = t.title,
                             .icon = privacyIcon(),
                             .body = body,
                             .actions = {new kit::ActionButton(t.decline, [] {}, {}),
                                         new kit::ActionButton(t.agree, [] {}, {.primary = true})},
                             .maxWidth = 420};
          }(),
          window),
      handlers_(std::move(handlers)) {
    setObjectName(QStringLiteral("privacy-notice"));
    const PrivacyTexts t = privacyTexts(language);
    // The primary flag is what tells the two actions apart, so exactly one of them must carry it.
    for (auto* b : findChildren<kit::ActionButton*>())
        (b->isPrimary() ? agree_ : decline_) = b;
    // The search goes through nested children and so reaches into the wrapping row. Links are told
    // apart by label, so the two labels must differ in each language.
    for (auto* l : findChildren<LinkButton*>())
        (l->label() == t.viewTerms ? terms_ : privacy_) = l;
    addresses_ = findChild<QLabel*>(QStringLiteral("legal-addresses"));
    decline_->setOnTap([this] { finish(false); });
    agree_->setOnTap([this] { finish(true); });
    // The addresses are copied into the handlers because the pages reference need not outlive the
    // constructor.
    const QString termsUrl = pages.termsUrl(), privacyUrl = pages.privacyUrl();
    terms_->setOnTap([this, termsUrl] {
        if (handlers_.openLink) handlers_.openLink(termsUrl);
    });
    privacy_->setOnTap([this, privacyUrl] {
        if (handlers_.openLink) handlers_.openLink(privacyUrl);
    });
}

void PrivacyNoticeDialog::finish(bool agreed) {
    // Only the first call gets through, so a double tap, or Agree right after Decline, reports
    // once.
    if (std::exchange(finished_, true)) return;
    hide();
    if (handlers_.closed) handlers_.closed(agreed);
    // This runs inside the tap of a button that the dialog owns; deleting at once would destroy
    // that button during its own handler.
    deleteLater();
}

foundation::Task<bool> runPrivacyNoticeDialog(const ShellContext& shell, const LegalPages& pages,
                                              std::function<void(const QString& address)> openLink) {
    if (!shell.mounted()) return foundation::Task<bool>::ready(false);
    QWidget* window = shell.window;
    const foundation::AppLanguage language = shell.language;
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine frame while captures would vanish with the temporary lambda at the first
    // suspension. The pages are copied for the same reason.
    return [](QWidget* window, foundation::AppLanguage language, LegalPages pages,
              std::function<void(const QString&)> openLink) -> foundation::Task<bool> {
        co_return co_await foundation::Callback<bool>([&](foundation::Callback<bool>::Resolve resolve) {
            // The resolver is shared by two paths. After a normal close finish answers first and
            // the later destruction queues a false, so the first answer has to be the one that
            // counts.
            auto answer = std::make_shared<foundation::Callback<bool>::Resolve>(std::move(resolve));
            auto* dialog = new PrivacyNoticeDialog(
                language, pages, {std::move(openLink), [answer](bool agreed) { (*answer)(agreed); }}, window);
            // Gone with its window before a decision: that is no agreement. Answered from the event
            // loop, once the window has finished going away, so the caller sees it unmounted.
            QObject::connect(dialog, &QObject::destroyed, [answer] {
                // The application object receives the queued call, since the dialog is already
                // being destroyed and could not.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [answer] { (*answer)(false); }, Qt::QueuedConnection);
            });
            // A child added to a visible window stays hidden until shown; raising puts it above
            // its siblings.
            dialog->show();
            dialog->raise();
            dialog->setFocus();
        });
    }(window, language, pages, std::move(openLink));
}

}  // namespace brenlow::shell::screens
