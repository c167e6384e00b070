/*
 * Shows and stores the application's one preference, whether firmware from a repository without a
 * trusted signature is accepted, and puts it into the core's network layer. The value lives in
 * QSettings under a single key. apply() copies the stored value into the core at start-up, and
 * accept() writes the box's state and puts it in force at once, so after either call the core and
 * the stored value agree.
 */
#include "Views/PreferencesDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QSettings>
#include <QVBoxLayout>

#include "repository/IndexTrust.h"

namespace {

// Under $XDG_CONFIG_HOME (else ~/.config), Velorin/Velorin Update.conf.
QSettings settings() { return QSettings(QStringLiteral("Velorin"), QStringLiteral("Velorin Update")); }

// Read and written only through this key; a missing entry reads as false, so the setting stays off
// until the user turns it on.
const char* const kAllowUnsignedKey = "repository/allowUnsigned";

}  // namespace

const char* const PreferencesDialog::kWarning =
    "Only the maker's signature shows that firmware comes from the maker. "
    "Firmware from a repository without it can come from anyone who can change "
    "what the server, or the network on the way, sends; it may leave a pedal "
    "unusable. Allow it only for a repository you run yourself. Updates from "
    "such a repository are recorded as unsigned.";

PreferencesDialog::PreferencesDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Preferences"));
  auto* layout = new QVBoxLayout(this);
  allowUnsigned = new QCheckBox(QStringLiteral("Use firmware from repositories that are not signed"), this);
  // The box starts from the stored value and only accept() writes it back, so Cancel leaves both
  // the store and the core as they were.
  allowUnsigned->setChecked(storedAllowUnsigned());
  allowUnsigned->setAccessibleDescription(QString::fromUtf8(kWarning));
  warning = new QLabel(QString::fromUtf8(kWarning), this);
  warning->setWordWrap(true);
  warning->setMinimumWidth(420);
  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(allowUnsigned);
  layout->addWidget(warning);
  layout->addWidget(buttons);
}

void PreferencesDialog::accept() {
  QSettings stored = settings();
  stored.setValue(QString::fromLatin1(kAllowUnsignedKey), allowUnsigned->isChecked());
  stored.sync();
  Updater::Network::setAllowUnsigned(allowUnsigned->isChecked());
  QDialog::accept();
}

bool PreferencesDialog::storedAllowUnsigned() {
  return settings().value(QString::fromLatin1(kAllowUnsignedKey), false).toBool();
}

void PreferencesDialog::apply() { Updater::Network::setAllowUnsigned(storedAllowUnsigned()); }
