#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <cstdint>

// The application's named colours (the asset names in quotes).
namespace ColorSet {
QColor named(const QString& name);
inline QColor DefaultBackground() { return named("DefaultBackground"); }
inline QColor SplashBackground() { return named("SplashBackground"); }
inline QColor TabBarBackground() { return named("TabBarBackground"); }
inline QColor BorderColor() { return named("BorderColor"); }
inline QColor Destructive() { return named("Close"); }
inline QColor Accent() { return named("Accent"); }
inline QColor Secondary() { return named("Secondary"); }
inline QColor AccentText() { return named("AccentText"); }
inline QColor SecondaryText() { return named("SecondaryText"); }
}  // namespace ColorSet

enum class LumoFontType { regular, bold, compactRegular, light };

namespace LumoFont {
// The font's name ("RobotoCondensed-Bold").
QString name(LumoFontType type);
// The named font at a size in points; the closest installed family when the
// named one is missing.
QFont get(LumoFontType type, qreal size);
// Makes sure the application's fonts are known (once, at start).
void registerBundled();
}  // namespace LumoFont

namespace UpdaterStyle {
// The asset name of the picture of the pedal shown under this code, or an
// empty string when there is none.
QString deviceImageName(uint16_t fidpid);
// The picture at a given height (its width follows its proportions); a null
// pixmap when there is none.
QPixmap deviceImage(uint16_t fidpid, int height);
// One of the application's images ("Gear_r1", "UpdateOK", ...) at a size.
QPixmap image(const QString& name, QSize size);
// One of the application's images turned clockwise by degrees about its
// centre, drawn from its vector source at a pixel density; not kept.
QPixmap turnedImage(const QString& name, QSize size, qreal degrees, qreal pixelRatio);
// Width over height of an image, 1 when it is unknown.
qreal aspectRatio(const QString& name);
// Fills the widget's background with a colour, optionally with a border
// and rounded corners, through its style sheet.
void paintBackground(QWidget* widget, const QColor& background, int cornerRadius = 0, int borderWidth = 0,
                     const QColor& border = QColor());
QString cssColor(const QColor& color);
void setStyleSheetIfChanged(QWidget* widget, const QString& sheet);
}  // namespace UpdaterStyle
