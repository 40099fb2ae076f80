#pragma once
// A painted, wrapping text of one style and colour that takes the height its width needs.
#include <QWidget>

#include "shell/kit/text_block.hpp"

namespace brenlow::shell::screens {

class TextView : public QWidget {
  public:
    TextView(QString text, kit::TextStyle style, QColor color, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return block_.text; }
    void setAlignment(Qt::Alignment align);
    void setMaxLines(int lines);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    kit::TextBlock block_;
    QColor color_;
};

}  // namespace brenlow::shell::screens
