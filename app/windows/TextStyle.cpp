/*
 * Styles widgets from a fixed set of text sizes. makeText builds a label and hands it to
 * applyTextStyle, which sets the font that fontFor derives and, for the secondary tone, a dimmer
 * colour role.
 */
#include "TextStyle.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace roduvera {

QFont fontFor(TextStyle style, const QFont& base) {
    // Family, weight and the rest come from base, so a base that is already bold stays bold under
    // Body.
    QFont font = base;
    switch (style) {
        case TextStyle::Title2:
            font.setPixelSize(17);
            break;
        case TextStyle::Headline:
            font.setPixelSize(13);
            font.setBold(true);
            break;
        case TextStyle::Body:
            font.setPixelSize(13);
            break;
        case TextStyle::Callout:
            font.setPixelSize(12);
            break;
        case TextStyle::Footnote:
            font.setPixelSize(10);
            break;
    }
    return font;
}

void applyTextStyle(QWidget& widget, TextStyle style, Tone tone) {
    widget.setFont(fontFor(style, widget.font()));
    if (tone == Tone::Secondary) {
        widget.setForegroundRole(QPalette::PlaceholderText);
    }
}

QLabel* makeText(const QString& text, TextStyle style, Tone tone, bool centred) {
    auto* label = new QLabel(text);
    // Left on automatic, QLabel would render text that looks like HTML as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (centred) {
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    }
    applyTextStyle(*label, style, tone);
    return label;
}

}  // namespace roduvera
