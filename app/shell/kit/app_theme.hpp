#pragma once
// The app's one theme: the dark palette on every standard control, the "Inter" typeface (Noto
// Sans CJK for the characters Inter lacks), and the component looks the screens rely on
// (inputs, buttons, menus, tool tips, scroll bars). Applied once by the app frame.
#include <QString>

class QApplication;

namespace brenlow::shell::kit {

void applyAppTheme(QApplication& app);

// A text input with this property set true (on it or on its parent) draws its own caret: the
// style gives it none.
inline constexpr const char* kOwnCaretProperty = "brenlowOwnCaret";

// The style sheet of the standard controls, built from the palette.
QString appStyleSheet();

}  // namespace brenlow::shell::kit
