/*
 * Fills BundleInfo from the build's version macros, which default to empty, so a build without
 * them shows the plain name in its title and no splash version.
 */
#include "Views/BundleInfo.h"

#ifndef VELORIN_VERSION
#define VELORIN_VERSION ""
#endif
#ifndef VELORIN_BUILD_NUMBER
#define VELORIN_BUILD_NUMBER ""
#endif

BundleInfo BundleInfo::current() {
  BundleInfo bundle;
  bundle.shortVersion = QStringLiteral(VELORIN_VERSION);
  bundle.buildVersion = QStringLiteral(VELORIN_BUILD_NUMBER);
  bundle.identifier = QStringLiteral("io.velorin.Update");
  bundle.name = QStringLiteral("Velorin Update");
  return bundle;
}

QString BundleInfo::windowTitle() const {
  if (shortVersion.isEmpty() || buildVersion.isEmpty()) return QStringLiteral("Velorin Update");
  return QStringLiteral("Velorin Update v") + shortVersion + "." + buildVersion;
}

QString BundleInfo::splashVersion() const {
  if (shortVersion.isEmpty() || buildVersion.isEmpty()) return {};
  return QStringLiteral("Updater v") + shortVersion + "." + buildVersion;
}
