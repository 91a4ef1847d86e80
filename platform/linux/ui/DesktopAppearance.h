#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QVariant>

namespace roduvera {

// Menus and windows dark or light as the desktop prefers: the settings portal's
// org.freedesktop.appearance color-scheme, read at start and followed at run time. Only where
// no platform theme gives the application a dark palette already (Qt 6.4 has no colour-scheme
// hint of its own, and its GTK theme follows the GTK theme, not the preference): then a dark
// preference gets Fusion's colours in dark, and any other answer, or none, the palette Qt
// would use anyway.
class DesktopAppearance final : public QObject {
    Q_OBJECT
  public:
    // The portal's values: 0 no preference, 1 prefer dark, 2 prefer light; anything else is
    // read as no preference.
    enum class ColorScheme { noPreference, preferDark, preferLight };

    // Asks the portal on bus without waiting, and listens for its changes.
    explicit DesktopAppearance(const QDBusConnection& bus);

    // The palette for that preference, applied to the whole application.
    void follow(ColorScheme scheme);

    // The preference from a portal answer: the value itself, or inside one or two variants
    // (Read wraps it twice, ReadOne once).
    static ColorScheme colorSchemeFrom(const QVariant& value);
    // Fusion's colours, dark.
    static QPalette darkPalette();
    static bool isDark(const QPalette& palette);

  private slots:
    // (namespace, key, value). QtDBus matches a slot by its types' names, and QDBusVariant's
    // is unknown to it until someone registers the type; the message needs no registration.
    void settingChanged(const QDBusMessage& signal);

  private:
    void read(const QString& method);

    QDBusConnection bus_;
    bool applied_ = false;  // the application carries our dark palette
};

}  // namespace roduvera
