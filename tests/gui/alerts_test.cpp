// The six alerts: their texts and buttons, and what the buttons call.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Fakes.h"
#include "Views/AlertView.h"

class AlertsTest : public QObject {
  Q_OBJECT

 private slots:
  // There is one row for each of the six alert kinds. A row lists the expected texts, whether the
  // close and cancel buttons show, and the close button's title.
  void table_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<bool>("closeShown");
    QTest::addColumn<QString>("closeTitle");
    QTest::addColumn<bool>("cancelShown");
    QTest::newRow("another instance")
        << int(UpdaterAlertTypes::anotherInstanceIsRunning) << "INFORMATION"
        << "ANOTHER COPY OF VELORIN UPDATE IS ALREADY RUNNING." << "THIS INSTANCE WILL BE CLOSED." << true
        << "CLOSE APPLICATION" << false;
    QTest::newRow("sibling running") << int(UpdaterAlertTypes::lumoIsRunning) << "INFORMATION"
                                     << "LUMO APPLICATION IS RUNNING." << "VELORIN UPDATE WILL BE CLOSED." << true
                                     << "CLOSE APPLICATION" << false;
    QTest::newRow("incompatible") << int(UpdaterAlertTypes::incompatibleFirmware) << "ATTENTION"
                                  << "FIRMWARE FILE IS NOT COMPATIBLE WITH DEVICE TYPE."
                                  << "Would you like to continue?" << true << "CONTINUE" << true;
    // This is the only row with the close button hidden, though its title is still "CLOSE".
    QTest::newRow("incompatible, no way on")
        << int(UpdaterAlertTypes::incompatibleFirmwareDevelop) << "ATTENTION"
        << "FIRMWARE FILE IS NOT COMPATIBLE WITH DEVICE TYPE." << "Please try with a correct firmware file."
        << false << "CLOSE" << true;
    QTest::newRow("chain") << int(UpdaterAlertTypes::midiChain) << "RECONNECT PEDALS"
                           << "To update this pedal, please disconnect other pedals connected via 5-pin DIN MIDI."
                           << "" << true << "CLOSE" << false;
    QTest::newRow("foreign connection")
        << int(UpdaterAlertTypes::invalidConnection) << "RECONNECT PEDAL"
        << "To update this pedal, please disconnect TRS MIDI and connect via direct USB connection." << "" << true
        << "CLOSE" << false;
  }
  void table() {
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(QString, description);
    QFETCH(QString, explanation);
    QFETCH(bool, closeShown);
    QFETCH(QString, closeTitle);
    QFETCH(bool, cancelShown);
    // A name in mixed case is shown in upper case.
    const UpdaterAlertTypes type(static_cast<UpdaterAlertTypes::Kind>(kind), "Velorin Update");
    const UpdaterAlertDescription d = type.description();
    QCOMPARE(d.title, title);
    QCOMPARE(d.description, description);
    QCOMPARE(d.explanation, explanation);
    // Every kind sets showExplanation, including the two whose explanation is empty.
    QVERIFY(d.showExplanation);
    QCOMPARE(d.cancelButtonTitle, QString("CANCEL"));

    QWidget host;
    host.resize(600, 400);
    // The host owns the alert through Qt's parent and child deletion, so nothing deletes it by
    // hand.
    auto* alert = new AlertViewController(&host);
    alert->setup(type);
    host.show();
    // The alert covers the whole host.
    QCOMPARE(alert->geometry(), host.rect());
    QCOMPARE(alert->alertTitle->text(), title);
    QCOMPARE(alert->alertDescription->text(), description);
    // isVisibleTo compares against the alert itself, so the result does not depend on the window
    // being mapped.
    QCOMPARE(alert->closeButton->isVisibleTo(alert), closeShown);
    QCOMPARE(alert->cancelButton->isVisibleTo(alert), cancelShown);
    QCOMPARE(alert->closeButton->text(), closeTitle);
    QCOMPARE(alert->cancelButton->text(), QString("CANCEL"));
  }

  void buttonsCallWhatTheRaisingViewGave() {
    QWidget host;
    auto* alert = new AlertViewController(&host);
    alert->setup(UpdaterAlertTypes(UpdaterAlertTypes::incompatibleFirmware));
    int closed = 0;
    int cancelled = 0;
    // Without actions the buttons do nothing, and the panel stays.
    QTest::mouseClick(alert->closeButton, Qt::LeftButton);
    alert->closeAction = [&] { ++closed; };
    alert->cancelAction = [&] { ++cancelled; };
    QTest::mouseClick(alert->closeButton, Qt::LeftButton);
    QTest::mouseClick(alert->cancelButton, Qt::LeftButton);
    QTest::mouseClick(alert->cancelButton, Qt::LeftButton);
    // One close click and two cancel clicks after the actions were set. The first click, made
    // before, counts for nothing.
    QCOMPARE(closed, 1);
    QCOMPARE(cancelled, 2);
    // Clicking leaves the alert in place: the host still has exactly one.
    QCOMPARE(host.findChildren<AlertViewController*>().size(), 1);
  }

  // The keyboard starts on the alert's first button; Escape steps back
  // where the alert has a cancel button, and only there.
  void theKeyboardStartsOnTheAlertAndEscapeCancels_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("focused");
    QTest::addColumn<int>("cancelsByEscape");
    // The column holds the title of the button that gets focus and the number of cancels that
    // Escape makes.
    QTest::newRow("continue or cancel") << int(UpdaterAlertTypes::incompatibleFirmware) << "CONTINUE" << 1;
    QTest::newRow("cancel only") << int(UpdaterAlertTypes::incompatibleFirmwareDevelop) << "CANCEL" << 1;
    QTest::newRow("close only") << int(UpdaterAlertTypes::midiChain) << "CLOSE" << 0;
  }
  void theKeyboardStartsOnTheAlertAndEscapeCancels() {
    QFETCH(int, kind);
    QFETCH(QString, focused);
    QFETCH(int, cancelsByEscape);
    QWidget host;
    host.resize(600, 400);
    host.show();
    // The host is exposed and activated first; otherwise QApplication::focusWidget() may be null
    // when the alert shows.
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    host.activateWindow();
    auto* alert = new AlertViewController(&host);
    alert->setup(UpdaterAlertTypes(static_cast<UpdaterAlertTypes::Kind>(kind)));
    int closed = 0;
    int cancelled = 0;
    alert->closeAction = [&] { ++closed; };
    alert->cancelAction = [&] { ++cancelled; };
    // The actions are set before show(), so Escape already reaches them.
    alert->show();
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    QVERIFY(button != nullptr);
    QCOMPARE(button->text(), focused);
    // Spaces in the data tag become '-', so "close only" gives "alert-keyboard-close-only".
    saveScreenshot(&host, "alert-keyboard-" + QString(QTest::currentDataTag()).replace(' ', '-'));
    QTest::keyClick(button, Qt::Key_Escape);
    QCOMPARE(cancelled, cancelsByEscape);
    // Escape never calls the close action, whatever the kind.
    QCOMPARE(closed, 0);
  }

  void followsTheSizeOfTheViewItCovers() {
    QWidget host;
    host.resize(300, 200);
    // The alert is never set up and is created while the host is smaller.
    auto* alert = new AlertViewController(&host);
    host.show();
    host.resize(700, 500);
    // QTRY_COMPARE retries, because the alert follows the resize only once Qt delivers the event.
    QTRY_COMPARE(alert->geometry(), QRect(0, 0, 700, 500));
  }
};

// QTEST_MAIN creates the application and runs each private slot. The .moc include is needed
// because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(AlertsTest)
#include "alerts_test.moc"
