/*
 * Supplies the look shared by the views: named colours, fonts with fallback families, pictures
 * drawn from SVG resources, and style sheets for backgrounds. Pictures are looked up under the
 * pedals folder first and then the images folder. render() keeps each drawn picture per path and
 * size in a process-wide cache, while turnedImage draws afresh on each call.
 */
#include "Views/UpdaterStyle.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QtMath>

#include "protocol/DeviceTypes.h"

namespace ColorSet {

QColor named(const QString& name) {
  static const QHash<QString, QColor> colours = {
      {"DefaultBackground", QColor(0x1f, 0x20, 0x24)},
      {"SplashBackground", QColor(0x14, 0x15, 0x19)},
      {"TabBarBackground", QColor(0x29, 0x2a, 0x30)},
      {"BorderColor", QColor(0x3a, 0x3c, 0x44)},
      {"Close", QColor(0xe5, 0x48, 0x4d)},
      {"Accent", QColor(0x3c, 0xcf, 0x6e)},
      {"Secondary", QColor(0x46, 0x48, 0x52)},
      {"AccentText", QColor(0x0c, 0x1a, 0x11)},
      {"SecondaryText", QColor(0xc9, 0xcc, 0xd4)},
      {"RightPanelBackground", QColor(0x25, 0x26, 0x2b)},
      {"TopPanel", QColor(0x29, 0x2a, 0x30)},
  };
  // An unknown name yields magenta, so a mistyped colour name shows up plainly on screen instead
  // of failing.
  return colours.value(name, QColor(Qt::magenta));
}

}  // namespace ColorSet

namespace LumoFont {

QString name(LumoFontType type) {
  switch (type) {
    case LumoFontType::regular: return "RobotoCondensed-Regular";
    case LumoFontType::bold: return "RobotoCondensed-Bold";
    case LumoFontType::compactRegular: return "SFCompactDisplay-Regular";
    case LumoFontType::light: return "RobotoCondensed-Light";
  }
  // Reached only for a value outside the four enumerators, which gets an empty name.
  return {};
}

QFont get(LumoFontType type, qreal size) {
  // The names are those of the font files; the toolkit chooses by family
  // and weight.
  QFont font(type == LumoFontType::compactRegular ? QStringLiteral("SF Compact Display")
                                                  : QStringLiteral("Roboto Condensed"));
  // The first entry is the requested family; each later one is tried when those before it are not
  // installed, ending at the generic sans-serif family.
  font.setFamilies({font.family(), QStringLiteral("Roboto Condensed"), QStringLiteral("Roboto"),
                    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Sans Serif")});
  font.setPointSizeF(size);
  font.setWeight(type == LumoFontType::bold ? QFont::Bold
                 : type == LumoFontType::light ? QFont::Light
                                               : QFont::Normal);
  return font;
}

void registerBundled() {
  // Roboto Condensed comes with the system (Debian's fonts-roboto-unhinted).
  // Where fontconfig does not list it, its files are loaded from where that
  // package puts them; without them the next family in get()'s list is used.
  static bool done = false;
  // The static flag makes every later call return at once, so the font folder is read at most
  // once.
  if (done) return;
  done = true;
  // Nothing is loaded when the family is already installed, so the system's copy is used.
  if (QFontDatabase::families().contains(QStringLiteral("Roboto Condensed"))) return;
  const QDir folder(QStringLiteral("/usr/share/fonts/truetype/roboto/unhinted"));
  // Only files matching the pattern are added; a missing folder gives an empty list and nothing is
  // loaded.
  for (const QString& file : folder.entryList({QStringLiteral("RobotoCondensed-*.ttf")})) {
    QFontDatabase::addApplicationFont(folder.filePath(file));
  }
}

}  // namespace LumoFont

namespace UpdaterStyle {

QString deviceImageName(uint16_t fidpid) {
  const auto* row = VX::DeviceTypes::catalogueRow(VX::DeviceTypes::DeviceTypeFromFidpid(fidpid));
  // A fidpid with no catalogue row gives an empty name, which deviceImage turns into a null
  // pixmap.
  return row ? QString::fromLatin1(row->picture) : QString();
}

namespace {

QString imagePath(const QString& name) {
  // The pedals folder is searched before the images folder, so a name present in both resolves to
  // the pedal picture.
  for (const QString& folder : {QStringLiteral(":/pedals/"), QStringLiteral(":/images/")}) {
    const QString path = folder + name + QStringLiteral(".svg");
    if (QFile::exists(path)) return path;
  }
  // An empty path makes render() and turnedImage return a null pixmap.
  return {};
}

QPixmap render(const QString& path, QSize size) {
  if (path.isEmpty() || size.isEmpty()) return {};
  // Drawn once per picture and size: the views ask again on every report
  // of the view model, several times a second. Used on the user-interface
  // thread only.
  static QHash<QString, QPixmap> drawn;
  // For example, ":/images/UpdateOK.svg" at 32 by 32 gives the key ":/images/UpdateOK.svg@32x32";
  // one picture asked for at two sizes is kept twice.
  const QString key = path + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') +
                      QString::number(size.height());
  if (const auto found = drawn.constFind(key); found != drawn.constEnd()) return *found;
  QSvgRenderer renderer(path);
  // An SVG that does not load is not cached, so it is parsed again on each request.
  if (!renderer.isValid()) return {};
  // Sharp on high-density screens too.
  const qreal scale = 2.0;
  // At 32 by 32 the pixmap holds 64 by 64 pixels; its pixel ratio of 2 makes layouts treat it as
  // 32 by 32.
  QPixmap pixmap(size * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  painter.end();
  drawn.insert(key, pixmap);
  return pixmap;
}

}  // namespace

qreal aspectRatio(const QString& name) {
  const QString path = imagePath(name);
  if (path.isEmpty()) return 1.0;
  QSvgRenderer renderer(path);
  const QRectF box = renderer.viewBoxF();
  // Taken from the SVG's view box; a missing file or a zero height gives 1, a square.
  return box.height() > 0 ? box.width() / box.height() : 1.0;
}

QPixmap deviceImage(uint16_t fidpid, int height) {
  const QString name = deviceImageName(fidpid);
  if (name.isEmpty()) return {};
  // For example, a height of 150 and a ratio of 0.6 give a width of 90.
  const int width = qRound(height * aspectRatio(name));
  return render(imagePath(name), QSize(width, height));
}

QPixmap image(const QString& name, QSize size) { return render(imagePath(name), size); }

QPixmap turnedImage(const QString& name, QSize size, qreal degrees, qreal pixelRatio) {
  const QString path = imagePath(name);
  if (path.isEmpty() || size.isEmpty() || pixelRatio <= 0) return {};
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  // The pixel size rounds up: 27 by 27 at a ratio of 1.5 needs 40.5 pixels a side, so 41 are used.
  QPixmap pixmap(QSize(qCeil(size.width() * pixelRatio), qCeil(size.height() * pixelRatio)));
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(size.width() / 2.0, size.height() / 2.0);
  // Moving the origin to the centre, turning, then moving back turns the picture about its centre
  // rather than its top-left corner.
  painter.translate(centre);
  painter.rotate(degrees);
  painter.translate(-centre);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

void setStyleSheetIfChanged(QWidget* widget, const QString& sheet) {
  // A new style sheet restyles the widget and its children even when it is
  // the same text.
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

QString cssColor(const QColor& color) {
  // Alpha is written as a fraction with three decimals, so a fully transparent colour gives
  // rgba(0,0,0,0.000).
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alphaF(), 0, 'f', 3);
}

void paintBackground(QWidget* widget, const QColor& background, int cornerRadius, int borderWidth,
                     const QColor& border) {
  // The rule is scoped to the widget's object name, so children are left unstyled, and the widget
  // needs its object name set before the call. For the tab bar with a 2-pixel border this gives
  // "#tabBar { background-color: rgba(…); border-radius: 0px; border: 2px solid rgba(…); }".
  QString sheet = QStringLiteral("#%1 { background-color: %2; border-radius: %3px;")
                      .arg(widget->objectName(), cssColor(background))
                      .arg(cornerRadius);
  if (borderWidth > 0) {
    sheet += QStringLiteral(" border: %1px solid %2;").arg(borderWidth).arg(cssColor(border));
  }
  sheet += QStringLiteral(" }");
  // Without this attribute a plain QWidget does not paint the background that its style sheet
  // sets.
  widget->setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheetIfChanged(widget, sheet);
}

}  // namespace UpdaterStyle
