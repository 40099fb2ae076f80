#pragma once
// An inline notice in a tone colour (error, success, warning): up to four lines, cut with an
// ellipsis. Without text (or only blanks) it takes no space.
#include <QWidget>

#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {

class NoticeBox : public QWidget {
  public:
    NoticeBox(QString text, QColor tone, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return block_.text; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor tone_;
    TextBlock block_;
};

// A hairline between rows: 0.5 high in white at 8 %, inset 20 on both sides.
class RowDivider : public QWidget {
  public:
    explicit RowDivider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace brenlow::shell::kit
