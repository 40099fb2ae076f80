#pragma once
// One message of the support chat: the user's at the right on a faint blue fill with a blue
// border, support's at the left with a faint white border, automatic tickets with an amber one;
// every corner round but the lower one on the sender's side. The text is cut with a fade after
// 12 lines (7 for an automatic ticket); the time stands under it in small grey.
#include <QWidget>

#include "account/ticket_records.hpp"
#include "foundation/language.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::screens {

class ChatBubble : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMaxWidth = 520;
    ChatBubble(const account::TicketMessage& message, foundation::AppLanguage language,
               QWidget* parent = nullptr);

    bool mine() const { return mine_; }
    bool autoTicket() const { return autoTicket_; }
    QString shownText() const { return text_.text; }
    QString timeText() const { return time_; }
    // Lines shown at the bubble's width, and whether more were cut off.
    int shownLines() const;
    bool cut() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int lineLimit() const { return autoTicket_ ? 7 : 12; }
    double textWidth(int bubbleWidth) const;
    QStringList lines(int bubbleWidth) const;
    bool mine_;
    bool autoTicket_;
    kit::TextBlock text_;
    QString time_;
};

}  // namespace brenlow::shell::screens
