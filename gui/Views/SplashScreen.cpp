/*
 * Builds the start-up cover: the application icon, a title and the bundle's version text, centred
 * in one column on the splash background, with both texts in the secondary text colour.
 */
#include "Views/SplashScreen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Views/UpdaterStyle.h"

SplashScreenController::SplashScreenController(const BundleInfo& bundle, QWidget* parent) : QWidget(parent) {
  setObjectName("SplashScreen");
  UpdaterStyle::paintBackground(this, ColorSet::SplashBackground());
  auto* icon = new QLabel;
  icon->setPixmap(UpdaterStyle::image("app-icon", QSize(96, 96)));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QStringLiteral("VELORIN UPDATE"));
  title->setObjectName("splashTitle");
  title->setFont(LumoFont::get(LumoFontType::bold, 26));
  title->setAlignment(Qt::AlignCenter);
  versionLabel = new QLabel(bundle.splashVersion());
  versionLabel->setObjectName("versionLabel");
  versionLabel->setFont(LumoFont::get(LumoFontType::light, 13));
  versionLabel->setAlignment(Qt::AlignCenter);
  for (QLabel* label : {title, versionLabel}) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(UpdaterStyle::cssColor(ColorSet::SecondaryText())));
  }
  // The stretches above and below keep the group in the vertical middle at any height the window
  // gives the cover.
  auto* column = new QVBoxLayout(this);
  column->addStretch();
  column->addWidget(icon);
  column->addSpacing(12);
  column->addWidget(title);
  column->addWidget(versionLabel);
  column->addStretch();
}
