#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;

// File > Preferences…: the one setting of the application, whether firmware
// may come from a repository whose index is not signed by a trusted key. Off
// unless the user turns it on here; a bad signature, an untrusted key, a
// rolled-back or expired index are refused whatever it says.
class PreferencesDialog : public QDialog {
  Q_OBJECT

 public:
  explicit PreferencesDialog(QWidget* parent = nullptr);

  // OK: the setting is kept and in force at once.
  void accept() override;

  // The stored setting, in force for the core (called once at start-up).
  static void apply();
  static bool storedAllowUnsigned();

  QCheckBox* allowUnsigned = nullptr;
  QLabel* warning = nullptr;
  QDialogButtonBox* buttons = nullptr;

  // The warning shown beside the setting.
  static const char* const kWarning;
};
