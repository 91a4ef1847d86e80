/*
 * Shows the settings in a scrolling form of fixed outer size and keeps it in step with the
 * defaults store. A user's change goes from the control into the store, and redraw() then reads
 * every value back, so the store and not the widgets holds the truth. The store's observer leads
 * to the same redraw() for changes made elsewhere. Rows that depend on a switch are hidden while
 * it is off, but their stored values are kept.
 */
#include "SettingsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "FormSection.h"
#include "Icons.h"
#include "Settings.h"
#include "Stepper.h"
#include "Subscription.h"
#include "TextStyle.h"
#include "ToggleSwitch.h"

namespace roduvera {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 430;
// Limits for the user's steps in percent: 10, 15, 20 and so on up to 90. They do not restrict what
// the store may contain.
constexpr int kFloorMinimum = 10;
constexpr int kFloorMaximum = 90;
constexpr int kFloorStep = 5;

QLabel* rowText(const QString& text) {
    QLabel* label = makeText(text, TextStyle::Body, Tone::Primary, false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

}  // namespace

SettingsView::SettingsView(DefaultsStore& defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
    setFixedSize(kWidth, kHeight);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the form follow the viewport's width, so long texts wrap; with no horizontal scroll
    // bar, anything wider would be cut off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    QWidget* form = buildForm();
    form->setAutoFillBackground(false);
    scroll->setWidget(form);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // Follows buildForm() because the observer redraws through widgets created there.
    observation_ = defaults_.observe([this] { redraw(); });
    redraw();
}

// Defined here, where Subscription is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
SettingsView::~SettingsView() = default;

// Also fills the member pointers that redraw() dereferences, so it must run before the first
// redraw.
QWidget* SettingsView::buildForm() {
    auto* form = new QWidget;
    auto* layout = new QVBoxLayout(form);
    // Tight enough that every row fits the fixed window with the battery rows shown.
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(14);

    auto* intro = new FormSection(QString());
    QLabel* introText = makeText(tr("When it's on, roduvera keeps your laptop awake even with the "
                                    "lid closed. These settings fine-tune what happens."),
                                 TextStyle::Callout, Tone::Secondary, false);
    intro->addRow(makeFormRow(introText));
    layout->addWidget(intro);

    auto* lidClosed = new FormSection(tr("When you close the lid"));
    // Reused as the output of each bindSwitch() call; a row needed later has to be saved before
    // the next call overwrites it.
    QWidget* row = nullptr;
    screenOff_ = bindSwitch(tr("Turn the screen off"), Settings::Key::screenOffOnLidClose, &row);
    lidClosed->addRow(row);
    allowOnBattery_ =
        bindSwitch(tr("Keep going on battery power"), Settings::Key::allowOnBattery, &row);
    lidClosed->addRow(row);

    floorLabel_ = rowText(QString());
    floor_ = new Stepper(kFloorMinimum, kFloorMaximum, kFloorStep, tr("Battery floor"));
    // The stepper emits this for steps but not for setValue(), so the redraw that follows cannot
    // write to the store again.
    connect(floor_, &Stepper::stepped, this, [this](long long value) {
        defaults_.setInteger(Settings::Key::batteryFloorPercent, value);
        redraw();
    });
    floorRow_ = makeFormRow(floorLabel_, floor_);
    lidClosed->addRow(floorRow_);

    auto* warning = new QWidget;
    auto* warningLayout = new QHBoxLayout(warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(6);
    auto* symbol = new QLabel;
    symbol->setPixmap(Icons::warning(QSize(14, 14), palette().color(QPalette::PlaceholderText),
                                     devicePixelRatioF()));
    warningLayout->addWidget(symbol, 0, Qt::AlignTop);
    // The stretch factor gives the text all the width left beside the symbol, where it wraps.
    warningLayout->addWidget(
        makeText(
            tr("Closing the lid blocks cooling. On battery with the lid shut your laptop can get "
               "warm — keep it on a hard, flat surface."),
            TextStyle::Footnote, Tone::Secondary, false),
        1);
    warningRow_ = makeFormRow(warning);
    lidClosed->addRow(warningRow_);
    layout->addWidget(lidClosed);

    auto* lidOpen = new FormSection(tr("When the lid is open"));
    keepOpen_ = bindSwitch(tr("Also keep my laptop awake"), Settings::Key::keepAwakeLidOpen, &row);
    lidOpen->addRow(row);
    screenOnOpen_ =
        bindSwitch(tr("Keep the screen on too"), Settings::Key::keepScreenOnLidOpen, &row);
    // Saved so that redraw() can hide the whole row, title included, and not just the switch.
    screenOnOpenRow_ = row;
    lidOpen->addRow(row);
    screenOnOpenNote_ = makeFormRow(
        makeText(tr("Otherwise the screen dims to save power while your laptop stays awake."),
                 TextStyle::Footnote, Tone::Secondary, false));
    lidOpen->addRow(screenOnOpenNote_);
    layout->addWidget(lidOpen);

    layout->addStretch(1);
    return form;
}

// Creates a switch that writes to the given key, returns it, and hands its finished form row back
// through the row pointer, which must not be null. The caller still has to add that row to a
// section.
ToggleSwitch* SettingsView::bindSwitch(const QString& title, const std::string& key,
                                       QWidget** row) {
    auto* toggle = new ToggleSwitch(title);
    // The key is captured by value, since the reference passed in may not last as long as the
    // connection.
    connect(toggle, &ToggleSwitch::switched, this, [this, key](bool on) {
        defaults_.setBool(key, on);
        redraw();
    });
    *row = makeFormRow(rowText(title), toggle);
    return toggle;
}

void SettingsView::redraw() {
    screenOff_->setOn(defaults_.boolForKey(Settings::Key::screenOffOnLidClose));
    const bool onBattery = defaults_.boolForKey(Settings::Key::allowOnBattery);
    allowOnBattery_->setOn(onBattery);
    // Shown as stored, even outside the stepper's limits: a stored 7 reads as 7%, with only the up
    // arrow enabled, and the first step up goes to 10.
    const long long floor = defaults_.integerForKey(Settings::Key::batteryFloorPercent);
    floor_->setValue(floor);
    // Only %1 is replaced; the last percent sign is literal, so 20 ends the text with "20%".
    floorLabel_->setText(tr("Stop when the battery reaches %1%").arg(floor));
    floorRow_->setVisible(onBattery);
    warningRow_->setVisible(onBattery);

    const bool keepOpen = defaults_.boolForKey(Settings::Key::keepAwakeLidOpen);
    keepOpen_->setOn(keepOpen);
    screenOnOpen_->setOn(defaults_.boolForKey(Settings::Key::keepScreenOnLidOpen));
    // The switch row and its note only matter while the laptop is kept awake with the lid open, so
    // both follow that setting.
    screenOnOpenRow_->setVisible(keepOpen);
    screenOnOpenNote_->setVisible(keepOpen);
}

}  // namespace roduvera
