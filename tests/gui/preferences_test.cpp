// File > Preferences…: whether firmware may come from a repository that is
// not signed. Off until the user turns it on and presses OK; kept across
// starts; in force for the core at once.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Fakes.h"
#include "repository/IndexTrust.h"
#include "Views/PreferencesDialog.h"

class PreferencesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The settings go to this test's own folder, never the user's.
    QVERIFY(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
  }

  void offUntilTheUserTurnsItOn() {
    // Clearing the core flag and then calling apply() shows that apply() leaves it off when
    // nothing is stored yet; this slot runs before the other one, so config_ still holds nothing.
    Updater::Network::setAllowUnsigned(false);
    PreferencesDialog::apply();
    QVERIFY(!Updater::Network::allowUnsigned());
    PreferencesDialog dialog;
    QVERIFY(!dialog.allowUnsigned->isChecked());
    // The same warning is both shown beside the box and set as the checkbox's accessible
    // description, so a screen reader hears what a sighted user reads.
    QCOMPARE(dialog.warning->text(), QString::fromUtf8(PreferencesDialog::kWarning));
    QCOMPARE(dialog.allowUnsigned->accessibleDescription(), QString::fromUtf8(PreferencesDialog::kWarning));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    saveScreenshot(&dialog, QStringLiteral("preferences"));
  }

  // Each row gives the stored choice, the box's state when the dialog closes, whether OK or Escape
  // closes it, and the expected result; for example "turned on, Cancel" stores false, checks the
  // box, presses Escape, and must still find false.
  void okKeepsTheChoiceAndCancelDoesNot_data() {
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("after");
    QTest::newRow("turned on, OK") << false << true << true << true;
    QTest::newRow("turned on, Cancel") << false << true << false << false;
    QTest::newRow("turned off, OK") << true << false << true << false;
    QTest::newRow("turned off, Escape") << true << false << false << true;
  }
  void okKeepsTheChoiceAndCancelDoesNot() {
    QFETCH(bool, before);
    QFETCH(bool, check);
    QFETCH(bool, ok);
    QFETCH(bool, after);
    {
      // A throwaway dialog accepted with the row's starting value puts both storage and the core
      // flag into a known state; the brace destroys it, so the dialog under test is new and must
      // read that value back.
      PreferencesDialog setUp;
      setUp.allowUnsigned->setChecked(before);
      setUp.accept();
    }
    QCOMPARE(Updater::Network::allowUnsigned(), before);

    PreferencesDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.allowUnsigned->isChecked(), before);
    dialog.allowUnsigned->setFocus();
    // The box is toggled with Space from the keyboard, and only when the wanted state differs, so
    // the user's own input path changes it rather than setChecked.
    if (check != before) QTest::keyClick(dialog.allowUnsigned, Qt::Key_Space);
    QCOMPARE(dialog.allowUnsigned->isChecked(), check);
    if (ok) {
      QTest::mouseClick(dialog.buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    } else {
      QTest::keyClick(&dialog, Qt::Key_Escape);
    }
    QVERIFY(!dialog.isVisible());
    QCOMPARE(Updater::Network::allowUnsigned(), after);
    // OK must write the choice to storage as well as to the core, and Escape must write neither.
    QCOMPARE(PreferencesDialog::storedAllowUnsigned(), after);

    // A later start reads the stored choice.
    Updater::Network::setAllowUnsigned(!after);
    // The core flag is set to the opposite first, so this comparison passes only if apply() really
    // reloads the stored value.
    PreferencesDialog::apply();
    QCOMPARE(Updater::Network::allowUnsigned(), after);
  }

 private:
  // A QTemporaryDir removes itself and its contents when the test object is destroyed, so no
  // stored choice outlives the run.
  QTemporaryDir config_;
};

// QTEST_MAIN builds the application object and runs the private slots in the order they are
// declared; offUntilTheUserTurnsItOn depends on running before anything has been stored.
QTEST_MAIN(PreferencesTest)
#include "preferences_test.moc"
