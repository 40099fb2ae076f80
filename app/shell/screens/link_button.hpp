#pragma once
// A text button in the accent colour, optionally led by a small link icon: the legal links of the
// privacy notice and the Register / Forgot Password buttons of the login card. Activated by a
// click, or by Space or Enter while focused.
#include <QAbstractButton>
#include <functional>

#include "shell/kit/text_block.hpp"

namespace brenlow::shell::screens {

class LinkButton : public QAbstractButton {
    Q_OBJECT
  public:
    struct Options {
        bool linkIcon = true;
        int maxLines = 1;
        Qt::Alignment align = Qt::AlignLeft;
    };
    LinkButton(QString label, Options options, QWidget* parent = nullptr);
    void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }
    QString label() const { return block_.text; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    double textLeft() const;
    kit::TextBlock block_;
    Options options_;
    std::function<void()> onTap_;
    bool hovered_ = false;
};

}  // namespace brenlow::shell::screens
