#pragma once

#include <QWidget>

#include "Views/BundleInfo.h"

class QLabel;

// The cover shown for the first two seconds.
class SplashScreenController : public QWidget {
  Q_OBJECT

 public:
  explicit SplashScreenController(const BundleInfo& bundle, QWidget* parent = nullptr);
  QLabel* versionLabel = nullptr;
};
