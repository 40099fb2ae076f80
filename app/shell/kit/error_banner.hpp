#pragma once
// The block that shows a failed connection: a short title and advice in the interface language,
// and the error text itself under a "Technical details" section, collapsed at first, offered only
// when it says more than the advice.
#include <QWidget>

#include "foundation/language.hpp"
#include "shell/kit/decoration.hpp"
#include "shell/kit/error_hint.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {

class ErrorBanner : public QWidget {
    Q_OBJECT
  public:
    ErrorBanner(QString errorText, foundation::AppLanguage language, QWidget* parent = nullptr);
    void setErrorText(const QString& errorText);

    const ErrorHint& hint() const { return hint_; }
    bool offersDetails() const { return offersDetails_; }
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    struct Layout {
        QRectF title, hint, toggle, detail;
        double height = 0;
    };
    Layout layoutFor(double width) const;
    foundation::AppLanguage language_;
    ErrorHint hint_;
    bool offersDetails_ = false;
    bool expanded_ = false;
    TextBlock title_, hintText_, toggle_, detail_;
    Decoration look_;
};

}  // namespace brenlow::shell::kit
