#pragma once

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace roduvera {

// The standard text styles of the windows, in pixels at one pixel per point.
enum class TextStyle {
    Title2,    // 17, window headings
    Headline,  // 13, bold
    Body,      // 13, the default
    Callout,   // 12
    Footnote,  // 10
};

enum class Tone {
    Primary,
    Secondary,  // dimmed: the palette's placeholder-text colour
};

QFont fontFor(TextStyle style, const QFont& base);
void applyTextStyle(QWidget& widget, TextStyle style, Tone tone = Tone::Primary);

// A plain-text label in the given style. Wrapping labels are centred and never truncated: they
// report their height for the width they are given.
QLabel* makeText(const QString& text, TextStyle style, Tone tone = Tone::Primary,
                 bool centred = true);

}  // namespace roduvera
