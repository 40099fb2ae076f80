#pragma once
// The kit's filled text input: a faint glass box (radius 15) whose border lights up when focused,
// the label inside the empty field (it never floats; it goes once there is text), obscured input
// shown as "•". One line by default; with maxLines above 1 a growing multi-line field.
#include <QWidget>
#include <functional>

class QLineEdit;
class QPlainTextEdit;

namespace brenlow::shell::kit {

class FormTextField : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        QString label;
        QString hint;
        bool obscure = false;
        int minLines = 1;
        int maxLines = 1;
        int maxLength = 0;  // 0: none
        bool readOnly = false;
        QStringList autofillHints;
        std::function<void()> onSubmit;
    };
    explicit FormTextField(Options options, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    bool multiLine() const { return options_.maxLines > 1; }
    QWidget* editor() const;
    void focusEditor();
    // The label shown inside the empty field (13 / 510, textMuted); empty once there is text.
    QString shownLabel() const;
    // The caret (accentBright, 2 wide) is drawn: focused, editable, in the "on" half of its blink.
    bool caretShown() const;
    // Where the caret is drawn, in the field's coordinates.
    QRect caretRect() const;

  signals:
    void textChanged(const QString& text);

  protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Options options_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* area_ = nullptr;
    bool focused_ = false;
};

}  // namespace brenlow::shell::kit
