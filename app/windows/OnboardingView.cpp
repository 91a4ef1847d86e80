/*
 * Builds the welcome content as one column that holds two alternative faces, both created up
 * front, and shows one of them according to state_. A click on the confirmation button runs
 * check(), which asks isEnabled_ again and passes the answer through assign() to redraw(). That
 * method alone makes visibility and the close button's title follow the state, and it ends by
 * emitting redrawn so that an owner can refit its window. The callbacks may be empty: an empty
 * isEnabled_ counts as not enabled, and the other two then do nothing.
 */
#include "OnboardingView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Controls.h"
#include "Icons.h"
#include "TextStyle.h"

namespace roduvera {
namespace {

// Changes one role in a copy of the widget's palette and sets the copy back, so the other colours
// stay as they were.
void paintGreen(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, Icons::successGreen());
    widget.setPalette(palette);
}

}  // namespace

OnboardingView::OnboardingView(std::function<bool()> isEnabled,
                               std::function<void()> openLoginItems, std::function<void()> onClose,
                               QWidget* parent)
    : QWidget(parent),
      isEnabled_(std::move(isEnabled)),
      openLoginItems_(std::move(openLoginItems)),
      onClose_(std::move(onClose)) {
    // Reads the member, because the parameter has already been moved from. The answer only picks
    // the starting face; check() asks again later.
    state_.enabled = isEnabled_ ? isEnabled_() : false;

    QVBoxLayout* layout = makeStack(this, 28);
    layout->addWidget(makeAppIcon(76), 0, Qt::AlignHCenter);
    QLabel* title = makeText(tr("Welcome to roduvera"), TextStyle::Title2);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    layout->addWidget(makeText(tr("Keep your laptop awake — even with the lid closed."),
                               TextStyle::Body, Tone::Secondary));
    layout->addWidget(withSpace(makeSeparator(), 2, 2));
    allSet_ = buildAllSet();
    oneQuickStep_ = buildOneQuickStep();
    layout->addWidget(allSet_);
    layout->addWidget(oneQuickStep_);

    closeButton_ = makeButton(QString(), ControlSize::Large);
    closeButton_->setText(tr("Skip for now"));  // sized for the longer title
    // Takes the larger of the minimum makeButton() left and the text's hint plus 24 pixels: a
    // minimum of 80 and a hint of 100 give 124. redraw() then swaps titles without the button
    // shrinking for the shorter one.
    closeButton_->setMinimumWidth(
        std::max(closeButton_->minimumWidth(), closeButton_->sizeHint().width() + 24));
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        if (onClose_) {
            onClose_();
        }
    });
    layout->addWidget(withSpace(closeButton_, 4, 0));
    // Comes last because redraw() dereferences both faces, the note and the close button. Nobody
    // can be connected to redrawn yet, so an owner has to do its first fitting itself.
    redraw();
}

QWidget* OnboardingView::buildAllSet() {
    auto* face = new QWidget;
    QVBoxLayout* layout = makeStack(face, 0);

    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* symbol = new QLabel;
    // Rendered at the label's pixel ratio, so the 16-pixel mark stays sharp on a scaled display.
    symbol->setPixmap(Icons::checkmark().pixmap(QSize(16, 16), symbol->devicePixelRatioF()));
    QLabel* text = makeText(tr("You're all set"), TextStyle::Headline, Tone::Primary, false);
    text->setWordWrap(false);
    paintGreen(*text);
    // Equal stretches on both sides keep the symbol and its text together in the middle of the
    // row.
    row->addStretch(1);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    layout->addWidget(label);

    layout->addWidget(makeText(tr("Click the laptop in your panel, then “Keep my laptop awake.”"),
                               TextStyle::Callout, Tone::Secondary));
    return face;
}

// Besides returning its face, this sets stillOffNote_, which redraw() uses even while the face is
// hidden.
QWidget* OnboardingView::buildOneQuickStep() {
    auto* face = new QWidget;
    QVBoxLayout* layout = makeStack(face, 0);
    layout->addWidget(makeText(tr("One quick step"), TextStyle::Headline));
    layout->addWidget(
        makeText(tr("Allow roduvera to run in the background so it can keep your laptop awake."),
                 TextStyle::Callout, Tone::Secondary));
    QPushButton* open = makeButton(tr("Open Login Items…"), ControlSize::Large);
    // Opening the settings changes no state here; the face stays until the second button confirms
    // the switch through check().
    connect(open, &QPushButton::clicked, this, [this] {
        if (openLoginItems_) {
            openLoginItems_();
        }
    });
    layout->addWidget(open, 0, Qt::AlignHCenter);
    layout->addWidget(makeText(
        tr("Find roduvera under “Allow in the Background,” switch it on, then click below."),
        TextStyle::Footnote, Tone::Secondary));
    QPushButton* turnedOn = makeButton(tr("I’ve turned it on"));
    connect(turnedOn, &QPushButton::clicked, this, &OnboardingView::check);
    layout->addWidget(turnedOn, 0, Qt::AlignHCenter);
    stillOffNote_ = makeText(tr("Hmm — I don’t see it enabled yet. Make sure the roduvera switch "
                                "is on under “Allow in the Background,” then try again."),
                             TextStyle::Footnote, Tone::Secondary);
    layout->addWidget(stillOffNote_);
    return face;
}

// Only ever moves enabled from false to true: a negative answer raises the note and leaves enabled
// alone. A positive one makes two assignments and so redraws, and emits redrawn, twice.
void OnboardingView::check() {
    const bool enabledNow = isEnabled_ ? isEnabled_() : false;
    if (enabledNow) {
        assign(&State::enabled, true);
        assign(&State::stillOff, false);
    } else {
        assign(&State::stillOff, true);
    }
}

// Takes a pointer to member so that one setter serves both flags. It redraws even when the value
// is unchanged.
void OnboardingView::assign(bool State::*field, bool value) {
    state_.*field = value;
    redraw();
}

void OnboardingView::redraw() {
    allSet_->setVisible(state_.enabled);
    oneQuickStep_->setVisible(!state_.enabled);
    // The note lies inside the quick-step face, so it is seen only while that face is visible too,
    // whatever stillOff says.
    stillOffNote_->setVisible(state_.stillOff);
    closeButton_->setText(state_.enabled ? tr("Get Started") : tr("Skip for now"));
    emit redrawn();
}

}  // namespace roduvera
