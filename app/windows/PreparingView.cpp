/*
 * Draws the preparing window's content from a model it does not own. All three faces are built
 * once, and the model's observer runs redraw(), which picks the face, shows it alone and emits
 * redrawn. Button clicks travel the other way, through actionButton(), into the callbacks held by
 * the model. The default and cancel buttons depend on the current face, so an owner should ask for
 * them again after each redrawn.
 */
#include "PreparingView.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Controls.h"
#include "Spinner.h"
#include "TextStyle.h"

namespace roduvera {
namespace {

QLabel* bodyText(const QString& text) {
    return makeText(text, TextStyle::Callout, Tone::Secondary);
}

}  // namespace

PreparingView::PreparingView(PreparingModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    QVBoxLayout* layout = makeStack(this, 28);
    layout->addWidget(makeAppIcon(64), 0, Qt::AlignHCenter);
    waiting_ = buildWaiting();
    failed_ = buildFailed();
    needsMove_ = buildNeedsMove();
    for (QWidget* face : {waiting_, failed_, needsMove_}) {
        layout->addWidget(face);
    }
    // Registered only after the faces exist, because redraw() uses their widgets. The direct call
    // below then draws whatever the model already holds.
    model_.setObserver([this] { redraw(); });
    redraw();
}

// The observer captures this view, so it is cleared before the view goes; a later flag change
// would otherwise call into a destroyed object. The model must therefore outlive the view.
PreparingView::~PreparingView() {
    model_.setObserver(nullptr);
}

QWidget* PreparingView::buildWaiting() {
    auto* face = new QWidget;
    QVBoxLayout* layout = makeStack(face, 0);
    spinner_ = new Spinner(32);
    layout->addWidget(withSpace(spinner_, 4, 4));
    layout->addWidget(makeText(tr("Getting roduvera ready…"), TextStyle::Headline));
    layout->addWidget(bodyText(tr("This usually takes a few seconds.")));
    return face;
}

QWidget* PreparingView::buildFailed() {
    auto* face = new QWidget;
    QVBoxLayout* layout = makeStack(face, 0);
    layout->addWidget(makeText(tr("roduvera couldn’t start its helper"), TextStyle::Headline));
    layout->addWidget(bodyText(
        tr("Give it a few seconds and try again. If it keeps happening, switch roduvera off and "
           "back on in Login Items.")));
    // Kept in a member because defaultButton() offers it while the failed face is showing.
    tryAgain_ = actionButton(tr("Try Again"), &PreparingModel::onRetry);
    layout->addWidget(makeButtonRow(
        actionButton(tr("Open Login Items…"), &PreparingModel::onOpenLoginItems), tryAgain_));
    cancel_ = actionButton(tr("Cancel"), &PreparingModel::onCancel);
    layout->addWidget(cancel_, 0, Qt::AlignHCenter);
    return face;
}

QWidget* PreparingView::buildNeedsMove() {
    auto* face = new QWidget;
    QVBoxLayout* layout = makeStack(face, 0);
    layout->addWidget(makeText(tr("Install roduvera from its package"), TextStyle::Headline));
    // Starts empty; redraw() fills in one of two texts depending on whether the application runs
    // from a disk image.
    moveExplanation_ = bodyText(QString());
    layout->addWidget(moveExplanation_);
    // Runs the same callback as Cancel on the failed face, so the model sees no difference between
    // the two.
    quit_ = actionButton(tr("Quit"), &PreparingModel::onCancel);
    layout->addWidget(makeButtonRow(
        actionButton(tr("Open roduvera’s Website"), &PreparingModel::onOpenApplications), quit_));
    return face;
}

// Stores which callback to run, not the callback itself, so the model's callbacks may be set or
// replaced after the view is built. An empty one makes the click do nothing.
QPushButton* PreparingView::actionButton(const QString& title,
                                         PreparingModel::Callback PreparingModel::*action) {
    QPushButton* button = makeButton(title);
    connect(button, &QPushButton::clicked, this, [this, action] {
        // A copy, so a callback that replaces itself finishes undisturbed.
        const PreparingModel::Callback callback = model_.*action;
        if (callback) {
            callback();
        }
    });
    return button;
}

QAbstractButton* PreparingView::defaultButton() const {
    switch (face_) {
        case Face::Failed:
            return tryAgain_;
        case Face::NeedsMove:
            return quit_;
        case Face::Waiting:
            break;
    }
    return nullptr;
}

// The needs-move face gives null here even though it has a Quit button; that one is its default
// button instead.
QAbstractButton* PreparingView::cancelButton() const {
    return face_ == Face::Failed ? cancel_ : nullptr;
}

void PreparingView::redraw() {
    // needsMove is tested first because both flags can be set together: failed and needsMove both
    // true give NeedsMove, failed alone gives Failed, and neither gives Waiting.
    face_ = model_.needsMove() ? Face::NeedsMove : model_.failed() ? Face::Failed : Face::Waiting;
    waiting_->setVisible(face_ == Face::Waiting);
    failed_->setVisible(face_ == Face::Failed);
    needsMove_->setVisible(face_ == Face::NeedsMove);
    moveExplanation_->setText(
        model_.onDiskImage()
            ? tr("roduvera is running from the disk image, and it can’t work from there — the "
                 "system "
                 "won’t let it start the small background helper it needs.\n\nInstall roduvera "
                 "from its package, then open it from your desktop’s menu.")
            : tr("roduvera can only start its background helper when it is installed from its "
                 "package.\n\nQuit roduvera, install it from its package, then open it from your "
                 "desktop’s menu."));
    // Emitted last, once face_ and the texts are settled, since a listener may read the buttons
    // and measure the content.
    emit redrawn();
}

}  // namespace roduvera
