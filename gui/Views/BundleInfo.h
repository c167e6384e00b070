#pragma once

#include <QString>

// What the application knows of itself.
struct BundleInfo {
  QString shortVersion;  // "0.1.0"
  QString buildVersion;  // "57"; may be empty
  QString identifier;    // "io.velorin.Update"
  QString name;          // "Velorin Update"

  static BundleInfo current();
  // "Velorin Update v0.1.0.57", or "Velorin Update" without both versions.
  QString windowTitle() const;
  // "Updater v0.1.0.57", or empty without both versions.
  QString splashVersion() const;
};
