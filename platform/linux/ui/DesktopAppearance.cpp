/*
 * Follows the desktop's dark or light preference by asking the settings portal over D-Bus and
 * swapping the application's palette. The constructor subscribes to changes and then sends an
 * asynchronous read. The reply and the later signals take the same path: colorSchemeFrom unpacks
 * the value and follow acts on it. The state that matters is applied_, which records that the
 * current palette was set here, so only a palette set here is ever taken back.
 */
#include "DesktopAppearance.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

namespace roduvera {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal may be started by this call; a portal that never answers leaves the look as is.
constexpr int kCallTimeoutMs = 25000;

}  // namespace

DesktopAppearance::DesktopAppearance(const QDBusConnection& bus) : bus_(bus) {
    // Without a session to talk to nothing is asked or subscribed, and the palette stays as Qt
    // chose it.
    if (!bus_.isConnected()) {
        return;
    }
    // Subscribed before the read, so a change made while the answer is under way is not missed.
    bus_.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QDBusMessage)));
    read(QStringLiteral("ReadOne"));
}

// ReadOne came with version 2 of the portal; Debian 12's speaks version 1, which has Read.
void DesktopAppearance::read(const QString& method) {
    QDBusMessage msg = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, method);
    msg << kAppearance << kColorScheme;
    // The watcher is a child of this object, so a reply that comes after its destruction reaches
    // nobody.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    follow(colorSchemeFrom(reply.arguments().constFirst()));
                } else if (method == QLatin1String("ReadOne") &&
                           QDBusError(reply).type() == QDBusError::UnknownMethod) {
                    // Retried at most once: the second call has method "Read", which fails the
                    // test above. A timeout or any other error changes nothing.
                    read(QStringLiteral("Read"));
                }
            });
}

void DesktopAppearance::settingChanged(const QDBusMessage& signal) {
    const QList<QVariant> args = signal.arguments();
    // The portal sends this signal for other settings too. The size is tested first because the
    // indexing after it needs three arguments.
    if (args.size() == 3 && args[0].toString() == kAppearance &&
        args[1].toString() == kColorScheme) {
        follow(colorSchemeFrom(args[2]));
    }
}

DesktopAppearance::ColorScheme DesktopAppearance::colorSchemeFrom(const QVariant& value) {
    QVariant v = value;
    // An answer of 1 from Read arrives as a variant in a variant: the first round yields the inner
    // QDBusVariant, the second the uint 1, hence preferDark. A bare uint skips the loop.
    for (int depth = 0; depth < 2 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    // The type must be exactly uint; a value still wrapped after two rounds, or of another type,
    // counts as no preference.
    if (v.metaType() != QMetaType::fromType<uint>()) {
        return ColorScheme::noPreference;
    }
    switch (v.toUInt()) {
        case 1:
            return ColorScheme::preferDark;
        case 2:
            return ColorScheme::preferLight;
        default:
            return ColorScheme::noPreference;
    }
}

bool DesktopAppearance::isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255; the window grey of darkPalette, 50, is dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

// Setting a palette with no colours of its own gives the application back the one it would
// have had: the platform theme's, or Qt's.
void DesktopAppearance::follow(ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::preferDark;
    // Handled first because with our palette in place isDark would be true whatever the theme is.
    // A repeated dark preference changes nothing.
    if (applied_) {
        if (!dark) {
            QApplication::setPalette(QPalette());
            applied_ = false;
        }
        return;
    }
    // A palette that is already dark is left alone and applied_ stays false, so a later light
    // preference does not reset it.
    if (dark && !isDark(QApplication::palette())) {
        QApplication::setPalette(darkPalette());
        applied_ = true;
    }
}

QPalette DesktopAppearance::darkPalette() {
    const QColor window(50, 50, 50);
    const QColor text(240, 240, 240);
    // darker divides the brightness by the factor over 100: 50 / 1.4 gives a base of about 35,
    // below the window's 50.
    const QColor base = window.darker(140);
    const QColor disabledText(130, 130, 130);
    const QColor highlight(48, 140, 198);
    const QColor dark = window.darker(150);
    const QColor mid = window.darker(130);
    QColor placeholder = text;
    placeholder.setAlpha(128);

    QPalette p(text, window, window.lighter(150), dark, mid, text, text, base, window);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Midlight, mid.lighter(110));
    p.setColor(QPalette::Shadow, dark.darker(135));
    p.setColor(QPalette::AlternateBase, base.lighter(130));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::Link, highlight.lighter(130));
    p.setColor(QPalette::LinkVisited, highlight.lighter(110));
    p.setColor(QPalette::ToolTipBase, window.lighter(120));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText}) {
        // The calls without a group set the colour for all groups, so the disabled colours have to
        // come after them.
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Base, window);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(145, 145, 145));
    p.setColor(QPalette::Disabled, QPalette::Shadow, dark.darker(135).lighter(150));
    return p;
}

}  // namespace roduvera
