#pragma once
// The painted pieces of the login page: the pulsing green dot of the connected banner, its wide
// 50-high buttons (Disconnect, Connect with its progress spinner) and the card's icon box.
#include <QAbstractButton>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace brenlow::shell::screens {

// 18 across, at the pulse's opacity, with a green glow (blur 12, spread 2) at 0.4 of it.
class PulseDot : public QWidget {
  public:
    explicit PulseDot(QWidget* parent = nullptr);
    void setPulse(double value);
    double pulse() const { return pulse_; }
    QSize sizeHint() const override { return QSize(46, 46); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double pulse_ = 1;
};

// A full-width button 50 high with corner radius 16 and white text. Busy, it is disabled and
// shows an 18 x 18 spinner (stroke 2.5), a gap of 10 and its busy text; the spinner turns only
// while the button is busy and shown.
class WideButton : public QAbstractButton {
  public:
    WideButton(QString label, QColor fill, std::function<void()> onTap, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setBusy(bool busy, const QString& busyText = {});
    bool busy() const { return busy_; }
    QString shownText() const { return busy_ ? busyText_ : label_; }
    bool spinning() const { return spin_.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override { return QSize(320, 50); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void syncSpinner();
    QString label_;
    QString busyText_;
    QColor fill_;
    std::function<void()> onTap_;
    bool busy_ = false;
    double angle_ = 0;
    QVariantAnimation spin_;
};

// The login card's 34 x 34 icon box (radius 15) with an envelope.
class MailIconBox : public QWidget {
  public:
    explicit MailIconBox(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace brenlow::shell::screens
