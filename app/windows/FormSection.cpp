/*
 * Lays out a form section and paints its box by hand. Rows pass from FormSection::addRow into the
 * box's vertical layout, which is the only list of them. Each paint walks that layout afresh, so
 * hiding or showing a row needs no bookkeeping for its separator.
 */
#include "FormSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "TextStyle.h"

namespace roduvera {

// The rounded box of a section; draws its background and the lines between visible rows.
class FormBox : public QWidget {
  public:
    FormBox() : layout_(new QVBoxLayout(this)) {
        layout_->setContentsMargins(10, 2, 10, 2);
        layout_->setSpacing(1);
    }

    void addRow(QWidget* row) { layout_->addWidget(row); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette& pal = palette();
        QColor border = pal.color(QPalette::WindowText);
        border.setAlphaF(0.12);
        p.setPen(QPen(border, 1));
        p.setBrush(pal.color(QPalette::Base));
        // Half a pixel in from each edge, the one-pixel pen covers exactly the outermost pixels
        // instead of being cut in half by the widget's border.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

        QColor line = pal.color(QPalette::WindowText);
        line.setAlphaF(0.1);
        p.setPen(QPen(line, 1));
        const QWidget* previous = nullptr;
        for (int i = 0; i < layout_->count(); ++i) {
            const QWidget* row = layout_->itemAt(i)->widget();
            // A layout item that holds no widget, such as a spacer, gives null here.
            if (row == nullptr || row->isHidden()) {
                continue;
            }
            if (previous != nullptr) {
                // QRect's bottom is the last pixel inside the row. With one row ending at 35 and
                // the next starting at 37, y is 36.5, the middle of the free pixel that the
                // layout's spacing of 1 leaves.
                const qreal y = (previous->geometry().bottom() + row->geometry().top()) / 2.0 + 0.5;
                p.drawLine(QPointF(10, y), QPointF(width() - 10, y));
            }
            // Reached for visible rows only, so a line joins neighbours across hidden rows and
            // none is drawn above the first or below the last.
            previous = row;
        }
    }

  private:
    QVBoxLayout* layout_;
};

FormSection::FormSection(const QString& header, QWidget* parent)
    : QWidget(parent), box_(new FormBox) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // With an empty header, header() returns null and the box starts at the top edge.
    if (!header.isEmpty()) {
        header_ = makeText(header, TextStyle::Headline, Tone::Primary, false);
        header_->setContentsMargins(10, 0, 10, 0);
        layout->addWidget(header_);
    }
    layout->addWidget(box_);
}

void FormSection::addRow(QWidget* row) {
    box_->addRow(row);
}

QWidget* makeFormRow(QWidget* leading, QWidget* trailing) {
    auto* row = new QWidget;
    row->setMinimumHeight(34);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(8);
    layout->addWidget(leading, 1);
    if (trailing != nullptr) {
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace roduvera
