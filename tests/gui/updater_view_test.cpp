// The updater view: which screen each view state shows, the install
// button's rules by update status, the badge, the side panel's rows, the
// local update's file picking, and pictures of every screen.
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QAbstractButton>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Fakes.h"
#include "Views/AlertView.h"
#include "Views/UpdaterStyle.h"
#include "Views/UpdaterView.h"
#include "Views/Widgets.h"
#include "protocol/DeviceTypes.h"

namespace {

// isVisibleTo asks whether the widget would be visible given its ancestors up to the view, so the
// answer does not depend on when the window is exposed.
bool shows(UpdaterView& view, QWidget* screen) { return screen->isVisibleTo(&view); }

bool coloured(QLabel* label, const QColor& colour) {
  // The colour counts only if it appears in the label's style sheet text, so a colour set through
  // the palette would not pass this check.
  return label->styleSheet().contains(UpdaterStyle::cssColor(colour));
}

}  // namespace

class UpdaterViewTest : public QObject {
  Q_OBJECT

 private slots:
  // State numbers are those passed to updateUIToState; state 1 must fall back to the scan screen,
  // and an empty name means no screenshot is taken.
  void eachStateShowsItsScreen_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("name");
    QTest::newRow("scan") << 0 << "connectionView" << "scanning";
    QTest::newRow("never sent, as scan") << 1 << "connectionView" << "";
    QTest::newRow("device info") << 2 << "infoView" << "device-info";
    QTest::newRow("update") << 3 << "updateProcessView" << "update-progress";
    QTest::newRow("ok") << 4 << "resultView" << "result-ok";
    QTest::newRow("failed") << 5 << "resultView" << "result-failed";
    QTest::newRow("dfu") << 6 << "updateProcessView" << "dfu-progress";
    QTest::newRow("reconnect") << 7 << "reconnectView" << "reconnect";
    QTest::newRow("error") << 8 << "errorView" << "error";
  }
  void eachStateShowsItsScreen() {
    QFETCH(int, state);
    QFETCH(QString, screen);
    QFETCH(QString, name);
    FakeUpdaterModel model;
    // Status 2 and a single named pedal give the device screen real content for the screenshots.
    model.status = 2;
    model.setList({UpdaterDeviceWrapper::makeWithName("Fennick", 0x1701)});
    UpdaterView view(&model);
    // Every screenshot test uses the same 860×500 size, so the pictures are comparable.
    view.resize(860, 500);
    view.show();
    view.updateUIToState(state);
    QList<QWidget*> screens = {view.connectionView, view.infoView, view.updateProcessView, view.resultView,
                               view.reconnectView, view.errorView};
    for (QWidget* each : screens) {
      // Exactly one of the six screens may be visible, the one whose object name the row gives;
      // every other screen must be hidden.
      QCOMPARE(shows(view, each), each->objectName() == screen);
    }
    // The main view holds every screen from device info onward, so it is hidden only for states 0
    // and 1.
    QCOMPARE(shows(view, view.mainView), state >= 2);
    QVERIFY(shows(view, view.titleStack));
    if (state == 4) {
      QCOMPARE(view.resultLabel->text(), QString("Firmware is updated"));
      QVERIFY(coloured(view.resultLabel, ColorSet::Accent()));
    }
    if (state == 5) {
      QCOMPARE(view.resultLabel->text(), QString("Firmware update failed"));
      QVERIFY(coloured(view.resultLabel, ColorSet::Destructive()));
    }
    if (state == 3 || state == 6) {
      view.setProgress(state == 6 ? "Firmware loading 40%" : "Programming 40%", 0.4f);
      // The filled part is sized from the fraction, rounded; a 300-pixel bar at 0.4 must give a
      // 120-pixel fill.
      QCOMPARE(view.progressValue->width(), qRound(view.progressBar->width() * 0.4));
      // A DFU download cannot be cancelled: the button is dimmed and dead.
      QCOMPARE(view.cancelButton->isEnabled(), state == 3);
      QCOMPARE(view.cancelButton->opacity(), state == 3 ? 1.0 : 0.4);
      QTest::mouseClick(view.cancelButton, Qt::LeftButton);
      // The click goes through to the model only when the button is enabled, so the cancel count
      // is 1 during an update and 0 during a DFU download.
      QCOMPARE(model.cancels, state == 3 ? 1 : 0);
    }
    // QTRY_ is used because the animations start after the state change, not inside the call.
    if (state == 7) QTRY_VERIFY(view.powerImage->isAnimating());
    if (state == 0) QTRY_VERIFY(view.gearR1View->isTurning() && view.gearR2View->isTurning());
    // The short wait lets animations and layout settle before the screenshot.
    if (!name.isEmpty()) {
      QTest::qWait(50);
      saveScreenshot(&view, "updater-" + name);
    }
  }

  // The gears turn only on the search screen and only while the view is shown.
  void gearsTurnOnlyWhileSearching() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    view.show();
    view.updateUIToState(0);
    QTRY_VERIFY(view.gearR1View->isTurning());
    // Nor in a window nobody sees.
    view.hide();
    QVERIFY(!view.gearR1View->isTurning());
    view.show();
    QTRY_VERIFY(view.gearR1View->isTurning());
    // Moving to the device screen must stop both gears, not just the one checked while hiding.
    view.updateUIToState(2);
    QVERIFY(!view.gearR1View->isTurning());
    QVERIFY(!view.gearR2View->isTurning());
  }

  // Status 0 is a pedal that has just connected with no answer yet, 2 has an update, and 3 is up
  // to date; updates is how many clicks the model should receive.
  void installButtonFollowsTheStatus_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<qreal>("opacity");
    QTest::addColumn<int>("updates");
    QTest::addColumn<bool>("latestInAccent");
    QTest::newRow("just connected") << 0 << "INSTALL UPDATE" << 0.4 << 0 << false;
    QTest::newRow("update available") << 2 << "INSTALL UPDATE" << 1.0 << 1 << true;
    QTest::newRow("up to date") << 3 << "REINSTALL UPDATE" << 1.0 << 1 << false;
  }
  void installButtonFollowsTheStatus() {
    QFETCH(int, status);
    QFETCH(QString, caption);
    QFETCH(qreal, opacity);
    QFETCH(int, updates);
    QFETCH(bool, latestInAccent);
    FakeUpdaterModel model;
    model.status = status;
    UpdaterView view(&model);
    view.show();
    view.updateUIToState(2);
    view.updateDeviceInfo();
    QCOMPARE(view.updateButtonLabel->text(), caption);
    QCOMPARE(view.updateButton->opacity(), opacity);
    // The caption's colour follows the status number's parity: even statuses (0, 2) use AccentText
    // and odd ones (3) use SecondaryText.
    const bool even = status % 2 == 0;
    QVERIFY(coloured(view.updateButtonLabel, even ? ColorSet::AccentText() : ColorSet::SecondaryText()));
    // The available version is highlighted only when it is newer, that is at status 2.
    QCOMPARE(coloured(view.availableVersionValueLabel, ColorSet::Accent()), latestInAccent);
    QCOMPARE(view.deviceNameLabel->text(), QString("Fennick"));
    QCOMPARE(view.deviceVersionValueLabel->text(), QString("1.20"));
    QCOMPARE(view.availableVersionValueLabel->text(), QString("1.30"));
    QVERIFY(!view.deviceImage->pixmap().isNull());
    QTest::mouseClick(view.updateButton, Qt::LeftButton);
    // Status 0 leaves the button disabled, so the click must not reach the model.
    QCOMPARE(model.updates, updates);
    // A button that cannot work is off and says why beneath it.
    QCOMPARE(view.updateButton->isEnabled(), updates == 1);
    QCOMPARE(view.updateReasonLabel->isVisibleTo(&view), updates == 0);
    // The reinstall button on the error screen is the way back to the pedal
    // list whatever the status: an update from files may end there before
    // the repository ever answered.
    view.updateUIToState(8);
    QTest::mouseClick(view.reinstallButton, Qt::LeftButton);
    QCOMPARE(model.reinstalls, 1);
  }

  // Every screen, the buttons that lead off it and where each leads: no
  // screen is a trap. The screens without a button of their own (results,
  // the power-cycle hint) are left by the view model: back to the pedal
  // after the result is held, or on to the error screen.
  void everyScreenHasAWayOut_data() {
    // The model's state and status are both set, so any reading the view does from the model
    // agrees with the state pushed into it.
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("buttons");  // pressable, in Tab order
    const QStringList pedals{"PEDALS"};
    QTest::newRow("searching") << 0 << 0 << pedals;
    QTest::newRow("pedal, update offered") << 2 << 2 << QStringList{"INSTALL UPDATE", "UPDATE FROM FILE", "PEDALS"};
    QTest::newRow("pedal, up to date") << 2 << 3 << QStringList{"REINSTALL UPDATE", "UPDATE FROM FILE", "PEDALS"};
    QTest::newRow("pedal, no answer") << 2 << 0 << QStringList{"UPDATE FROM FILE", "PEDALS"};
    QTest::newRow("updating") << 3 << 2 << QStringList{"CANCEL", "PEDALS"};
    QTest::newRow("updating from files, no version") << 3 << 0 << QStringList{"CANCEL", "PEDALS"};
    QTest::newRow("updated") << 4 << 3 << pedals;
    QTest::newRow("failed") << 5 << 2 << pedals;
    QTest::newRow("DFU download") << 6 << 2 << pedals;
    QTest::newRow("power cycle") << 7 << 2 << pedals;
    QTest::newRow("pedal lost") << 8 << 2 << QStringList{"REINSTALL", "PEDALS"};
    QTest::newRow("pedal lost, no version") << 8 << 0 << QStringList{"REINSTALL", "PEDALS"};
  }
  void everyScreenHasAWayOut() {
    QFETCH(int, state);
    QFETCH(int, status);
    QFETCH(QStringList, buttons);
    FakeUpdaterModel model;
    model.status = status;
    model.state = state;
    model.setList({UpdaterDeviceWrapper::makeWithName("Fennick", 0x1701)});
    UpdaterView view(&model);
    view.resize(860, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.updateUIToState(state);
    view.updateDeviceInfo();
    QStringList pressable;
    // The focus chain is circular, so walking from the view's next widget until it returns to the
    // view visits each focusable widget once, in Tab order.
    for (QWidget* w = view.nextInFocusChain(); w != &view; w = w->nextInFocusChain()) {
      auto* button = qobject_cast<QAbstractButton*>(w);
      // Only visible and enabled buttons count, so a disabled INSTALL UPDATE at status 0 drops out
      // of the list.
      if (button && button->isVisibleTo(&view) && button->isEnabled()) pressable.append(button->text());
    }
    QCOMPARE(pressable, buttons);
    // Each pressed by keyboard does what it says.
    for (QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
      // UPDATE FROM FILE is not pressed here; local updates are exercised in
      // localUpdateGoesAheadOnlyWithCompatibleFiles.
      if (!buttons.contains(button->text()) || button->text() == "UPDATE FROM FILE") continue;
      button->setFocus();
      QTest::keyClick(button, Qt::Key_Space);
    }
    // findChildren order does not need to match Tab order, because each button is pressed once and
    // only the model's counters are checked.
    QCOMPARE(model.updates, buttons.contains("INSTALL UPDATE") || buttons.contains("REINSTALL UPDATE") ? 1 : 0);
    QCOMPARE(model.cancels, buttons.contains("CANCEL") ? 1 : 0);
    QCOMPARE(model.reinstalls, buttons.contains("REINSTALL") ? 1 : 0);
    // Every row lists PEDALS, so after the presses the side panel must be open.
    QVERIFY(view.isRightPanelShown);
  }

  // The reason the view model gives is shown beneath the disabled button,
  // and read by screen readers as the button's description.
  void aButtonThatCannotWorkSaysWhy_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("name");
    // Each technical message goes through musicianReason, the same wording the view model would
    // produce, and the row name labels the screenshot.
    QTest::newRow("offline") << UpdaterViewModelWrapper::musicianReason("the repository cannot be reached: x")
                             << "server-unreachable";
    QTest::newRow("no entry") << UpdaterViewModelWrapper::musicianReason("the repository has no firmware for this")
                              << "no-firmware";
    QTest::newRow("files") << UpdaterViewModelWrapper::musicianReason("the latest version's files are not all present")
                           << "files-missing";
    QTest::newRow("chained") << UpdaterViewModelWrapper::musicianReason("other pedals are connected on the same port")
                             << "chained";
  }
  void aButtonThatCannotWorkSaysWhy() {
    QFETCH(QString, reason);
    QFETCH(QString, name);
    FakeUpdaterModel model;
    model.status = 2;
    // The refusal alone disables the button, even at status 2 where it would otherwise be enabled.
    model.refusal = reason;
    UpdaterView view(&model);
    view.resize(860, 500);
    view.show();
    view.updateUIToState(2);
    view.updateDeviceInfo();
    QVERIFY(!view.updateButton->isEnabled());
    QCOMPARE(view.updateButton->opacity(), 0.4);
    QVERIFY(view.updateReasonLabel->isVisibleTo(&view));
    QCOMPARE(view.updateReasonLabel->text(), reason);
    // The reason is also the button's accessible description, so a screen reader announces why the
    // button is off.
    QCOMPARE(view.updateButton->accessibleDescription(), reason);
    QTest::mouseClick(view.updateButton, Qt::LeftButton);
    QCOMPARE(model.updates, 0);
    QTest::qWait(50);
    saveScreenshot(&view, "updater-reason-" + name);
  }

  // The panel stays where it is when a reason beneath INSTALL UPDATE comes
  // or goes: the name, the versions and the buttons keep their places.
  void thePanelStaysStillWhenAReasonComesAndGoes() {
    FakeUpdaterModel model;
    model.status = 2;
    UpdaterView view(&model);
    view.resize(860, 500);
    view.show();
    view.updateUIToState(2);
    const auto settle = [&view] {
      // Four passes over the posted LayoutRequest events let nested layouts settle without running
      // the event loop; the lambda then returns the vertical positions of the name, the version
      // and the button.
      for (int pass = 0; pass < 4; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      return QList<int>{view.deviceNameLabel->mapTo(&view, QPoint()).y(),
                        view.deviceVersionValueLabel->mapTo(&view, QPoint()).y(),
                        view.updateButton->mapTo(&view, QPoint()).y()};
    };
    view.updateDeviceInfo();
    const QList<int> without = settle();
    QVERIFY(!view.updateReasonLabel->isVisibleTo(&view));
    // Each reason is shown and then removed, and the positions are compared with the no-reason
    // baseline after both steps.
    for (const char* reason : {"the repository cannot be reached: x", "the latest version's files are not all present",
                               "index refused: is not signed"}) {
      model.refusal = UpdaterViewModelWrapper::musicianReason(reason);
      view.updateDeviceInfo();
      QVERIFY(view.updateReasonLabel->isVisibleTo(&view));
      QCOMPARE(settle(), without);
      model.refusal.clear();
      view.updateDeviceInfo();
      QVERIFY(!view.updateReasonLabel->isVisibleTo(&view));
      QCOMPARE(settle(), without);
    }
    // The reason is left in place here only to take the screenshot.
    model.refusal = UpdaterViewModelWrapper::musicianReason("index refused: is not signed");
    view.updateDeviceInfo();
    settle();
    saveScreenshot(&view, "updater-reason-longest");
  }

  void badgeCountsThePedals() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    view.show();
    // A count of 0 hides the badge.
    view.rightPanelBadgeUpdate(0);
    QVERIFY(!view.rightPanelBadge->isVisibleTo(&view));
    view.rightPanelBadgeUpdate(3);
    QVERIFY(view.rightPanelBadge->isVisibleTo(&view));
    QCOMPARE(view.rightPanelLabel->text(), QString("3"));
    // With the model's rightPanel off, the badge stays hidden whatever the count.
    model.rightPanel = false;
    view.rightPanelBadgeUpdate(3);
    QVERIFY(!view.rightPanelBadge->isVisibleTo(&view));
  }

  void sidePanelSelectsOrExplains() {
    FakeUpdaterModel model;
    auto chained = UpdaterDeviceWrapper::makeWithName("Yelto", 0x1707);
    chained.isChained = true;
    auto foreign = UpdaterDeviceWrapper::makeWithName("Brenno", 0x1304);
    foreign.isConnectionUnsupported = true;
    model.setList({UpdaterDeviceWrapper::makeWithName("Kesmet", 0x1303), chained, foreign});
    // The ribbon depends on both the device flags and the model's lists; here row 1 is chained and
    // row 2 is unsupported.
    model.chained = {1};
    model.unsupported = {2};
    UpdaterView view(&model);
    view.resize(860, 500);
    view.show();
    view.updateUIToState(2);
    view.makeRightPanelVisible(true);
    // QTRY_ waits for the panel's opening to reach its full width of 220.
    QTRY_COMPARE(view.rightPanel->width(), 220);
    QCOMPARE(view.rightPanelController->table->count(), 3);
    const auto ribbon = [&](int row) {
      auto* cell = static_cast<UpdaterDeviceCell*>(
          view.rightPanelController->table->itemWidget(view.rightPanelController->table->item(row)));
      return cell->isChainedRibbonView->isVisibleTo(cell);
    };
    QVERIFY(!ribbon(0));
    QVERIFY(ribbon(1));
    QVERIFY(ribbon(2));
    saveScreenshot(&view, "updater-side-panel");

    // A row beyond the list neither selects a pedal nor opens an alert.
    view.rightPanelController->rowClicked(7);  // no such row
    QVERIFY(model.selected.isEmpty());
    QVERIFY(!view.isAlertShown);

    view.rightPanelController->rowClicked(1);
    QVERIFY(view.isAlertShown);
    QCOMPARE(view.alert->alertTitle->text(), QString("RECONNECT PEDALS"));
    saveScreenshot(&view, "updater-alert-chain");
    // One alert at a time.
    QPointer<AlertViewController> first = view.alert;
    view.rightPanelController->rowClicked(2);
    // A second problem row clicked while an alert is open must leave that alert in place.
    QCOMPARE(view.alert, first);
    QTest::mouseClick(first->closeButton, Qt::LeftButton);
    QTRY_VERIFY(first.isNull());
    QVERIFY(!view.isAlertShown);

    // Once the first alert is gone, the same row opens its own alert, with the singular title.
    view.rightPanelController->rowClicked(2);
    QCOMPARE(view.alert->alertTitle->text(), QString("RECONNECT PEDAL"));
    QTest::mouseClick(view.alert->closeButton, Qt::LeftButton);
    QTRY_VERIFY(!view.isAlertShown);

    // A supported, unchained row selects that pedal, reported by index, and closes the panel back
    // to zero width.
    view.rightPanelController->rowClicked(0);
    QCOMPARE(model.selected, QList<int>({0}));
    QVERIFY(!view.isRightPanelShown);
    QTRY_COMPARE(view.rightPanel->width(), 0);
  }

  void pickedFilesAreFiltered() {
    QTemporaryDir dir;
    const auto touch = [&](const QString& name) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("x");
    };
    touch("a.syx");
    touch("b.dfu");
    touch("c.txt");
    touch("D.SYX");  // the extension is matched exactly
    // A folder that carries a .syx name must still be rejected because it is not a file.
    QVERIFY(QDir(dir.path()).mkdir("folder.syx"));
    const QStringList kept = UpdaterView::filterPickedFiles(
        {dir.filePath("a.syx"), dir.filePath("b.dfu"), dir.filePath("c.txt"), dir.filePath("D.SYX"),
         dir.filePath("folder.syx"), dir.filePath("missing.syx")});
    // Only existing files ending exactly in .syx or .dfu are kept, as canonical paths in input
    // order; c.txt, D.SYX, the folder and the missing file are all dropped.
    QCOMPARE(kept, QStringList({QFileInfo(dir.filePath("a.syx")).canonicalFilePath(),
                                QFileInfo(dir.filePath("b.dfu")).canonicalFilePath()}));
  }

  void localUpdateGoesAheadOnlyWithCompatibleFiles() {
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.syx"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    // The canonical path is what the view hands on, as pickedFilesAreFiltered shows, so the
    // expected list uses it too.
    const QString path = QFileInfo(file.fileName()).canonicalFilePath();

    FakeUpdaterModel model;
    UpdaterView view(&model);
    view.resize(860, 500);
    view.show();
    view.updateUIToState(2);
    // pickFiles replaces the file dialog, so the test supplies the picked paths itself.
    view.pickFiles = [&] { return QStringList({path}); };
    view.performLocalUpdate();
    QCOMPARE(model.performed, QList<QStringList>({{path}}));

    // Only a folder: nothing usable, so the alert, with no way on.
    view.pickFiles = [&] { return QStringList({dir.path()}); };
    view.performLocalUpdate();
    QVERIFY(view.isAlertShown);
    QVERIFY(!view.alert->closeButton->isVisibleTo(view.alert));
    QVERIFY(view.alert->cancelButton->isVisibleTo(view.alert));
    saveScreenshot(&view, "updater-alert-incompatible");
    QTest::mouseClick(view.alert->cancelButton, Qt::LeftButton);
    QTRY_VERIFY(!view.isAlertShown);
    // Cancelling the alert must not start a second update.
    QCOMPARE(model.performed.size(), 1);

    // Without a pedal that takes local files nothing opens.
    model.localUpdate = false;
    int asked = 0;
    view.pickFiles = [&] {
      ++asked;
      return QStringList({path});
    };
    view.performLocalUpdate();
    // With model.localUpdate off, performLocalUpdate returns before asking for files at all.
    QCOMPARE(asked, 0);
  }

  void reportsReachTheViewThroughTheWrapper() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    view.show();
    model.state = 3;
    // onState and onUpdate are called as the core would report them; QTRY_ allows delivery to the
    // view to arrive after the calls return.
    model.onState(3);
    model.onUpdate("Programming 10%", 0.1f);
    QTRY_VERIFY(view.updateProcessView->isVisibleTo(&view));
    QTRY_COMPARE(view.progressLabel->text(), QString("Programming 10%"));
    model.setList({UpdaterDeviceWrapper::makeWithName("Kesmet", 0x1303)});
    // The list signal must update the badge count, here from one pedal.
    emit model.deviceListUpdated();
    QTRY_COMPARE(view.rightPanelLabel->text(), QString("1"));
  }

  void switchActionRunsOnceAtTheNextScreen() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    int runs = 0;
    view.customSwitchStateAction = [&] { ++runs; };
    // The action fires on the first state change and is then dropped, so the second change does
    // not run it again.
    view.updateUIToState(2);
    view.updateUIToState(3);
    QCOMPARE(runs, 1);
  }

  void leavingAndComingBackStopsAndRestartsScanning() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    view.viewWillDisappear();
    // A second disappearance without an appearance in between must not close the model again.
    view.viewWillDisappear();
    QCOMPARE(model.closes, 1);
    view.viewWillAppear();
    QCOMPARE(model.reopens, 1);
  }

  // Each gear is drawn for one repeat of its picture, in equal steps. A
  // repeat that is not one (a wrong count of teeth or holes) shows as a jump
  // of the gear once a repeat: its picture a repeat on must be its first
  // again, and half a repeat on must not be (else the check says nothing).
  void gearsAreDrawnForOneRepeatOfTheirPicture() {
    FakeUpdaterModel model;
    UpdaterView view(&model);
    // Each gear view is paired with its image name and drawn size in pixels.
    const struct {
      const GearView* gear;
      const char* name;
      int size;
    } pictures[] = {{view.gearR1View, "Gear_r1", 54}, {view.gearR2View, "Gear_r2", 86}};
    // Mean difference per channel: turned edges are smoothed a little
    // differently at every angle, a different picture differs everywhere.
    const auto meanDifference = [](const QImage& a, const QImage& b) {
      double sum = 0;
      for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
          const QRgb p = a.pixel(x, y);
          const QRgb q = b.pixel(x, y);
          sum += std::abs(qAlpha(p) - qAlpha(q)) + std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                 std::abs(qBlue(p) - qBlue(q));
        }
      }
      // The sum over four channels per pixel is divided by pixels × 4, giving an average in the
      // range 0–255.
      return sum / (a.width() * a.height() * 4.0);
    };
    for (const auto& picture : pictures) {
      const QString name = picture.name;
      const QSize size(picture.size, picture.size);
      // One repeat is the picture count times the step; for example 10 pictures at 3° each give
      // 30°, checked against 15°.
      const qreal repeat = picture.gear->pictureCount() * picture.gear->stepDegrees();
      QVERIFY2(picture.gear->pictureCount() > 1, qPrintable(name));
      const QImage first = UpdaterStyle::turnedImage(name, size, 0, 1).toImage();
      const QImage again = UpdaterStyle::turnedImage(name, size, repeat, 1).toImage();
      const QImage half = UpdaterStyle::turnedImage(name, size, repeat / 2, 1).toImage();
      QCOMPARE(first.size(), size);
      // A full repeat must come out almost identical (mean below 3), while half a repeat must
      // differ clearly (mean above 6).
      const double same = meanDifference(first, again);
      const double other = meanDifference(first, half);
      QVERIFY2(same < 3.0, qPrintable(QStringLiteral("%1 a repeat on: %2").arg(name).arg(same)));
      QVERIFY2(other > 6.0, qPrintable(QStringLiteral("%1 half a repeat on: %2").arg(name).arg(other)));
    }
  }

  void everyPedalHasAPicture() {
    // Every catalogue row must resolve to an image at size 60; the row's picture name is printed
    // if it does not.
    for (const auto& row : VX::DeviceTypes::kCatalogue) {
      QVERIFY2(!UpdaterStyle::deviceImage(row.fidpid, 60).isNull(), row.picture);
    }
    QCOMPARE(UpdaterStyle::deviceImageName(0x1304), QStringLiteral("Brenno_1304"));
    QCOMPARE(UpdaterStyle::deviceImageName(0x1601), QStringLiteral("Wexlee_1601"));
    // An id with no name and an id with no image both come back empty or null, so an unknown pedal
    // is drawn without a picture.
    QVERIFY(UpdaterStyle::deviceImageName(0x1344).isEmpty());
    QVERIFY(UpdaterStyle::deviceImage(0x1341, 60).isNull());
    // Each of these fixed images must load at 32×32.
    for (const char* name : {"Gear_r1", "Gear_r2", "UpdateOK", "FailIcon", "powerCycle_1", "app-icon"}) {
      QVERIFY2(!UpdaterStyle::image(name, QSize(32, 32)).isNull(), name);
    }
  }
};

QTEST_MAIN(UpdaterViewTest)
#include "updater_view_test.moc"
