#pragma once
// The support chat as a full page: header with back and "Upload Logs", the current ticket's
// messages (or the empty state), and the reply bar. Everything it decides lives in its
// SupportChatController; the page binds to it, follows the application's foreground state and
// scrolls to the newest message when told.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "account/support_chat_controller.hpp"
#include "shell/kit/painters.hpp"

class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace brenlow::shell::kit {
class FormTextField;
class LoadingDots;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class ChatBubble;
class TextView;

// A round button with a painted glyph, its label as the tooltip; busy shows dots instead.
class GlyphButton : public QWidget {
    Q_OBJECT
  public:
    enum class Glyph { back, upload, send };
    GlyphButton(Glyph glyph, QString tooltip, std::function<void()> onTap, QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    void click();
    QSize sizeHint() const override { return QSize(38, 38); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void changeEvent(QEvent*) override;

  private:
    Glyph glyph_;
    std::function<void()> onTap_;
    bool busy_ = false;
    kit::LoadingDots* dots_;
};

class SupportChatPage : public QWidget {
  public:
    struct Options {
        account::SupportChatDeps deps;
        std::function<void()> onBack;  // pops the page
    };
    explicit SupportChatPage(Options options, QWidget* parent = nullptr);
    ~SupportChatPage() override;

    account::SupportChatController& controller() const { return *controller_; }
    GlyphButton* backButton() const { return back_; }
    GlyphButton* uploadButton() const { return upload_; }
    GlyphButton* sendButton() const { return send_; }
    kit::FormTextField* replyField() const { return reply_; }
    QScrollArea* messageList() const { return list_; }
    QList<ChatBubble*> bubbles() const;
    bool spinnerShown() const;
    bool emptyStateShown() const;
    QString noticeShown() const;
    QString errorShown() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void rebuildMessages();
    void scrollChatToEnd();

    std::function<void()> onBack_;
    account::SupportChatController* controller_;
    GlyphButton* back_ = nullptr;
    GlyphButton* upload_ = nullptr;
    GlyphButton* send_ = nullptr;
    kit::FormTextField* reply_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    QWidget* spinnerPage_ = nullptr;
    QWidget* chatPage_ = nullptr;
    TextView* notice_ = nullptr;
    TextView* error_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listBody_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QWidget* empty_ = nullptr;
    QVariantAnimation scroll_;
    kit::PaintCache backdrop_;
    bool started_ = false;
    std::optional<account::TicketRecord> shownTicket_;
    bool messagesBuilt_ = false;
};

}  // namespace brenlow::shell::screens
