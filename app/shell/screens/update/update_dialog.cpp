/*
 * Builds the dialog that offers an update and the two coroutines that put it on screen. The
 * constructor makes the whole body before its DialogFrame base exists, then finds the parts that
 * change again by object name or type. From there the controller holds the state: a tap calls the
 * controller, its changed signal leads to refresh(), and refresh() copies progress and error text
 * into the widgets. showUpdateDialog turns the destruction of the dialog into the end of a task,
 * and showUpdatePrompt waits for that task only when the update is mandatory.
 */
#include "shell/screens/update/update_dialog.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <memory>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_style.hpp"
#include "shell/screens/text_view.hpp"
#include "shell/screens/update/release_notes.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

namespace {

// Takes size and weight from the shared text style and replaces its families. Qt uses the first
// family that is installed, and the Monospace hint guides its choice when none is.
QFont monoFont(double size, int weight) {
    QFont f = kit::textStyle(size, weight).font();
    f.setFamilies({QStringLiteral("Menlo"), QStringLiteral("SF Mono"), QStringLiteral("Consolas"),
                   QStringLiteral("Roboto Mono"), QStringLiteral("DejaVu Sans Mono"),
                   QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    return f;
}

// An arrow pointing up out of a tray.
QIcon updateIcon() {
    QPixmap pm(QSize(40, 40));
    // A new pixmap has undefined content, so it is cleared before anything is drawn on it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kit::color(AppPalette::accentBright), 2.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(20, 8), QPointF(20, 25));
    QPainterPath head;
    head.moveTo(13, 15);
    head.lineTo(20, 8);
    head.lineTo(27, 15);
    p.drawPath(head);
    QPainterPath tray;
    tray.moveTo(9, 24);
    tray.lineTo(9, 31);
    tray.lineTo(31, 31);
    tray.lineTo(31, 24);
    p.drawPath(tray);
    return QIcon(pm);
}

// "v<running> → v<new>" on a faint glass chip.
class VersionChip : public QWidget {
  public:
    VersionChip(QString running, QString next, QWidget* parent)
        : QWidget(parent), running_(QStringLiteral("v") + running), next_(QStringLiteral("v") + next) {
        // Maximum lets the chip shrink but not grow past its hint, so the glass stays as wide as
        // its text.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    // Has to match the steps in paintEvent. 24 is the padding of 12 at both ends; 28 is the gap of
    // 8 before the arrow plus the 20 from the arrow's start to the new version. Changing one of
    // those steps there means changing the sum here, or the second version gets cut off.
    QSize sizeHint() const override {
        const QFontMetricsF a(monoFont(13, 400)), b(monoFont(13, 650));
        return QSize(
            static_cast<int>(std::ceil(a.horizontalAdvance(running_) + b.horizontalAdvance(next_) + 24 + 28)),
            32);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath chip;
        // Half a pixel in on each side puts the centre of the 1-pixel outline on pixel centres,
        // which keeps the straight edges sharp and inside the widget.
        chip.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        p.fillPath(chip, kit::at(0xFFFFFFFF, 4));
        p.setPen(QPen(kit::at(0xFFFFFFFF, 9), 1));
        p.drawPath(chip);
        const QFont runningFont = monoFont(13, 400), nextFont = monoFont(13, 650);
        double x = 12;
        p.setFont(runningFont);
        p.setPen(kit::color(AppPalette::textMuted));
        const double w1 = QFontMetricsF(runningFont).horizontalAdvance(running_);
        p.drawText(QRectF(x, 0, w1 + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, running_);
        x += w1 + 8;
        // The arrow.
        const double y = height() / 2.0;
        p.setPen(QPen(kit::color(AppPalette::textMuted), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(x, y), QPointF(x + 12, y));
        p.drawLine(QPointF(x + 8, y - 3.5), QPointF(x + 12, y));
        p.drawLine(QPointF(x + 8, y + 3.5), QPointF(x + 12, y));
        // The arrow is 12 wide, so a step of 20 leaves 8 behind it, the same gap as in front.
        x += 20;
        p.setFont(nextFont);
        p.setPen(kit::color(AppPalette::accentBright));
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, next_);
    }

  private:
    QString running_, next_;
};

// Each piece is escaped before it goes between the tags, because the label reads rich text and a
// "<" or "&" in the changelog would otherwise count as markup. The text is joined on after arg()
// has run, so a "%1" in the notes stays as written.
QString noteRowHtml(const NoteRow& row) {
    QString html;
    for (const NotePiece& piece : row.pieces) {
        const QString text = piece.text.toHtmlEscaped();
        html +=
            piece.bold
                ? QStringLiteral("<span style=\"color:%1; font-weight:700\">")
                          .arg(kit::cssColour(AppPalette::textPrimary)) +
                      text + QStringLiteral("</span>")
                : QStringLiteral("<span style=\"color:%1\">").arg(kit::cssColour(AppPalette::textSecondary)) +
                      text + QStringLiteral("</span>");
    }
    return QStringLiteral("<div style=\"line-height:150%\">") + html + QStringLiteral("</div>");
}

// One line of the release notes, with its bullet dot.
class NoteRowView : public QWidget {
  public:
    NoteRowView(const NoteRow& row, QWidget* parent) : QWidget(parent), bullet_(row.bullet) {
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(row.bullet ? 8 : 0, 0, 0, 4);
        h->setSpacing(8);
        if (row.bullet) {
            // An empty widget that only reserves room for the dot in the layout. paintEvent draws
            // the circle at this widget's geometry, so the dot moves with the row.
            auto* dot = new QWidget(this);
            dot->setFixedSize(3, 18);
            h->addWidget(dot, 0, Qt::AlignTop);
            dot_ = dot;
        }
        auto* label = new QLabel(noteRowHtml(row), this);
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setFont(kit::textStyle(13, 400).font());
        h->addWidget(label, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!bullet_ || !dot_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kit::color(AppPalette::textMuted));
        const QRect r = dot_->geometry();
        // 8 down in a spacer 18 high puts the centre of the 3-pixel dot at 9.5, about the middle.
        p.drawEllipse(QRectF(r.x(), r.y() + 8, 3, 3));
    }

  private:
    bool bullet_;
    QWidget* dot_ = nullptr;
};

// The notes area: its content's height, at most 200, scrolling beyond.
class NotesArea : public QScrollArea {
  public:
    explicit NotesArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Neither the viewport nor the content fills its background, so the dialog's panel shows
        // through behind the notes.
        viewport()->setAutoFillBackground(false);
        setWidget(content);
        content->setAutoFillBackground(false);  // setWidget turned it on
        QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
        sp.setHeightForWidth(true);
        setSizePolicy(sp);
    }
    bool hasHeightForWidth() const override { return true; }
    // The notes wrap, so their height depends on the width. Content 120 high gets 120; content 640
    // high gets 200 and is scrolled.
    int heightForWidth(int w) const override {
        const int h =
            widget()->hasHeightForWidth() ? widget()->heightForWidth(w) : widget()->sizeHint().height();
        return std::min(200, h);
    }
    QSize sizeHint() const override { return QSize(300, heightForWidth(width() > 0 ? width() : 380)); }
};

}  // namespace

// A value of 0 means that nothing is known yet and is shown as a moving segment; above 0 the bar
// fills by its share. The sweep takes 1.2 seconds and loops until it is stopped, and its steps do
// no more than ask for a repaint.
DownloadProgressBar::DownloadProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    sweep_.setStartValue(0.0);
    sweep_.setEndValue(1.0);
    sweep_.setDuration(1200);
    sweep_.setLoopCount(-1);
    QObject::connect(&sweep_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Clamped first, so 1.3 fills the bar exactly and -0.2 counts as nothing known. The sweep is
// synced after that, since it depends on the new value.
void DownloadProgressBar::setProgress(double value) {
    value_ = std::clamp(value, 0.0, 1.0);
    syncAnimation();
    update();
}

// Decides in one place whether the sweep runs: only while the bar is visible and its value is 0.
// It is called whenever one of the two may have changed, so a hidden bar does not keep a timer
// busy.
void DownloadProgressBar::syncAnimation() {
    const bool want = isVisible() && value_ <= 0;
    if (want && sweep_.state() != QAbstractAnimation::Running) sweep_.start();
    if (!want && sweep_.state() == QAbstractAnimation::Running) sweep_.stop();
}

// Qt has already updated isVisible() when the show or hide event arrives, so syncAnimation can
// simply ask for it.
void DownloadProgressBar::showEvent(QShowEvent*) {
    syncAnimation();
}
void DownloadProgressBar::hideEvent(QHideEvent*) {
    syncAnimation();
}

void DownloadProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = QRectF(rect());
    p.setBrush(kit::at(0xFFFFFFFF, 8));
    p.drawRoundedRect(r, 2, 2);
    p.setBrush(kit::color(AppPalette::accentBright));
    if (value_ > 0) {
        p.drawRoundedRect(QRectF(0, 0, r.width() * value_, r.height()), 2, 2);
    } else {
        const double t = sweep_.currentValue().toDouble();
        const double seg = r.width() * 0.3;
        // The segment travels from just outside the left edge to just past the right one. At a
        // width of 300 it is 90 wide, and x goes from -90 at t = 0 to 300 at t = 1; the clip cuts
        // off what hangs over.
        const double x = -seg + (r.width() + seg) * t;
        p.setClipRect(r);
        p.drawRoundedRect(QRectF(x, 0, seg, r.height()), 2, 2);
    }
}

// The lambda runs before the base class and the members of this class are constructed, so it works
// from the arguments alone. It must not move from them either, since info, language and deps are
// needed again in the constructor's body.
UpdateDialog::UpdateDialog(update::UpdateInfo info, QString runningVersion, foundation::AppLanguage language,
                           UpdateDialogDeps deps, QWidget* window)
    : DialogFrame(
          [&] {
              auto* body = new QWidget;
              auto* v = new QVBoxLayout(body);
              v->setContentsMargins(18, 16, 18, 16);
              v->setSpacing(0);
              v->addWidget(new VersionChip(runningVersion, info.version, body), 0, Qt::AlignLeft);
              // Without a changelog neither the heading nor the notes area is made, and notes_
              // stays null.
              if (!info.changelog.isEmpty()) {
                  v->addSpacing(14);
                  v->addWidget(
                      new TextView(language.pick(QStringLiteral("更新内容："), QStringLiteral("What's New:")),
                                   kit::textStyle(12, 510), kit::color(AppPalette::textMuted), body));
                  v->addSpacing(6);
                  auto* rows = new QWidget;
                  auto* rv = new QVBoxLayout(rows);
                  rv->setContentsMargins(0, 0, 0, 0);
                  rv->setSpacing(0);
                  for (const NoteRow& row : releaseNoteRows(info.changelog, language)) {
                      if (row.gap)
                          rv->addSpacing(4);
                      else
                          rv->addWidget(new NoteRowView(row, rows));
                  }
                  // Takes up spare height, so short notes stay together at the top instead of
                  // being spread out.
                  rv->addStretch(1);
                  auto* notes = new NotesArea(rows, body);
                  // The object names given in this lambda are the keys for the findChild calls
                  // below, so a name has to change in both places.
                  notes->setObjectName(QStringLiteral("release-notes"));
                  v->addWidget(notes);
              }
              auto* progress = new QWidget(body);
              progress->setObjectName(QStringLiteral("download-progress"));
              auto* pv = new QVBoxLayout(progress);
              pv->setContentsMargins(0, 16, 0, 0);
              pv->setSpacing(8);
              pv->addWidget(new DownloadProgressBar(progress));
              auto* percent = new QLabel(progress);
              percent->setObjectName(QStringLiteral("download-percent"));
              percent->setFont(monoFont(12, 400));
              QPalette pal = percent->palette();
              pal.setColor(QPalette::WindowText, kit::color(AppPalette::textSecondary));
              percent->setPalette(pal);
              pv->addWidget(percent);
              // Starts hidden; later refresh() shows or hides it by the controller's state, as it
              // does with the error row.
              progress->hide();
              v->addWidget(progress);
              auto* errorRow = new QWidget(body);
              auto* ev = new QVBoxLayout(errorRow);
              ev->setContentsMargins(0, 14, 0, 0);
              auto* error = new TextView({}, kit::textStyle(13, 510, std::nullopt, 1.4),
                                         kit::color(AppPalette::error), errorRow);
              error->setObjectName(QStringLiteral("download-error"));
              // Its height follows its width; a minimum guessed at another width would only
              // push the body into scrolling.
              error->setMinimumSize(1, 1);
              ev->addWidget(error);
              errorRow->hide();
              v->addWidget(errorRow);
              return Content{
                  .title = language.pick(QStringLiteral("发现新版本"), QStringLiteral("Update Available")),
                  .icon = updateIcon(),
                  .body = body,
                  .actions = {new kit::ActionButton(
                                  language.pick(QStringLiteral("退出应用"), QStringLiteral("Exit App")),
                                  [] {}, {}),
                              new kit::ActionButton(
                                  language.pick(QStringLiteral("立即更新"), QStringLiteral("Update Now")),
                                  [] {}, {.primary = true})},
                  .maxWidth = 460};
          }(),
          window) {
    setObjectName(QStringLiteral("update-dialog"));
    // info is moved away here, after the body has read it; from this line on it has to be read
    // through controller_->info().
    controller_ = new UpdateDialogController(std::move(info), language, std::move(deps), this);
    // Tells the two buttons apart by their primary flag. There must be one of each kind, because
    // both pointers are used below without a check.
    for (auto* b : findChildren<kit::ActionButton*>())
        (b->isPrimary() ? update_ : exit_) = b;
    progressArea_ = findChild<QWidget*>(QStringLiteral("download-progress"));
    bar_ = findChild<DownloadProgressBar*>();
    percent_ = findChild<QLabel*>(QStringLiteral("download-percent"));
    error_ = findChild<TextView*>(QStringLiteral("download-error"));
    notes_ = findChild<QWidget*>(QStringLiteral("release-notes"));
    // The buttons were made with empty actions, as there was no controller to call at that point.
    exit_->setOnTap([this] { controller_->exitApp(); });
    update_->setOnTap([this] { controller_->startUpdateDownload(); });
    // An update that cannot be installed offers no action that could only fail.
    update_->setVisible(controller_->installable());
    // An optional update may be put aside; a mandatory one leaves only its two actions.
    if (!controller_->info().mandatory) {
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        // Window context lets Escape work wherever the focus is in the window, not just inside the
        // dialog.
        escape->setContext(Qt::WindowShortcut);
        QObject::connect(escape, &QShortcut::activated, this, [this] {
            // A running download is not dropped by a stray key. deleteLater waits until the
            // shortcut's signal has returned, since the shortcut is a child of the dialog being
            // deleted.
            if (!controller_->downloading()) deleteLater();
        });
    }
    QObject::connect(controller_, &UpdateDialogController::changed, this, [this] { refresh(); });
    // Called once by hand, because a blocked update has its reason to show from the start, before
    // any change is signalled.
    refresh();
}

QString UpdateDialog::progressLabel() const {
    return percent_->text();
}

// Copies the controller's whole state each time instead of tracking what changed, so an extra call
// does no harm.
void UpdateDialog::refresh() {
    const bool downloading = controller_->downloading();
    progressArea_->setVisible(downloading);
    bar_->setProgress(controller_->progress());
    percent_->setText(controller_->progressText());
    const auto& error = controller_->errorText();
    error_->setText(error.value_or(QString()));
    // The row is hidden, not just the text in it, because the row's top margin of 14 would
    // otherwise stay as a gap.
    error_->parentWidget()->setVisible(error.has_value());
    // Hides both buttons while a download runs, so it cannot be started twice or left by the exit
    // action.
    setFooterShown(!downloading);
    // Texts changed size: the panel takes the body's new height.
    if (QWidget* body = bodyArea()->widget()) {
        // The layout caches its size hints, so they are dropped first. The request is posted, not
        // sent, and is therefore handled after all the changes above are in place; Qt deletes the
        // event afterwards.
        body->layout()->invalidate();
        QCoreApplication::postEvent(body, new QEvent(QEvent::LayoutRequest));
    }
}

// Ends when the dialog is destroyed, by whatever route, and its answer is then false. The
// parameters are taken by value because the coroutine can stay suspended longer than the caller's
// own arguments live.
foundation::Task<bool> showUpdateDialog(ShellContext shell, update::UpdateInfo info, QString runningVersion,
                                        UpdateDialogDeps deps) {
    if (!shell.mounted()) co_return false;
    QWidget* window = shell.window;
    const foundation::AppLanguage language = shell.language;
    foundation::Callback<bool> closed([&](foundation::Callback<bool>::Resolve resolve) {
        // Shared, so that the destroyed handler and the queued call inside it can both hold the
        // one resolver.
        auto answer = std::make_shared<foundation::Callback<bool>::Resolve>(std::move(resolve));
        auto* dialog = new UpdateDialog(info, runningVersion, language, deps, window);
        // destroyed is emitted from inside the destructor, and resuming the waiting coroutine
        // there would run its code in the middle of the teardown. The answer is queued on the
        // application object instead, as the dialog can no longer receive it.
        QObject::connect(dialog, &QObject::destroyed, [answer] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [answer] { (*answer)(false); }, Qt::QueuedConnection);
        });
        dialog->show();
        dialog->raise();
        // Moves the focus off the screen behind, so the keys pressed next go to the dialog.
        dialog->setFocus();
    });
    const bool result = co_await closed;
    co_return result;
}

// Waits for the check, then for the dialog if the update is mandatory. True tells the caller that
// a mandatory dialog was waited for; no update, a shell that is gone and an optional update give
// false.
foundation::Task<bool> showUpdatePrompt(ShellContext shell,
                                        foundation::Task<std::optional<update::UpdateInfo>> pending,
                                        UpdateDialogDeps deps) {
    const std::optional<update::UpdateInfo> info = co_await pending;
    // The shell is asked only after the wait, because its window may have closed while the check
    // was running.
    if (!info || !shell.mounted()) co_return false;
    if (info->mandatory) {
        auto dialog = showUpdateDialog(shell, *info, info->currentVersion, deps);
        co_await dialog;
        co_return true;
    }
    // The task is not awaited, so the caller goes on at once while the dialog stays open.
    showUpdateDialog(shell, *info, info->currentVersion, deps);
    co_return false;
}

}  // namespace brenlow::shell::screens

#include "moc_update_dialog.cpp"
