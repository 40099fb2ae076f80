/*
 * Gives the account dialogs one way to close and turns a dialog's destruction into the end of a
 * coroutine.
 */
#include "shell/screens/account/account_dialog.hpp"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <memory>

namespace brenlow::shell::screens {

AccountDialog::AccountDialog(Content content, QWidget* window) : DialogFrame(std::move(content), window) {}

void AccountDialog::closeDialog() {
    // The flag is set before onClose() runs, so a closeDialog() called from there returns at once.
    if (std::exchange(closing_, true)) return;
    onClose();
    hide();
    deleteLater();
}

void AccountDialog::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        e->accept();
        closeDialog();
        return;
    }
    DialogFrame::keyPressEvent(e);
}

void AccountDialog::bodyChanged() {
    if (QWidget* body = bodyArea()->widget()) body->updateGeometry();
}

void AccountDialog::paintEvent(QPaintEvent*) {
    // The window behind stays visible but recedes.
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 140));
}

foundation::Task<void> untilClosed(QPointer<AccountDialog> dialog) {
    if (!dialog) co_return;
    foundation::Callback<bool> gone([dialog](foundation::Callback<bool>::Resolve resolve) {
        // Shared, because the queued call still needs the resolver after the dialog and its
        // connection are gone.
        auto answer = std::make_shared<foundation::Callback<bool>::Resolve>(std::move(resolve));
        QObject::connect(dialog, &QObject::destroyed, [answer] {
            // Queued on the application, so the waiting coroutine resumes from the event loop and
            // not inside the dialog's destructor.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [answer] { (*answer)(true); }, Qt::QueuedConnection);
        });
        dialog->show();
        dialog->raise();
    });
    co_await gone;
}

}  // namespace brenlow::shell::screens

#include "moc_account_dialog.cpp"
