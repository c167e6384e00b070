// The window: title rules, the start-up alerts, the splash, switching modes,
// and one copy at a time.
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Fakes.h"
#include "Views/AlertView.h"
#include "Views/EngineeringView.h"
#include "Views/UpdaterMainViewController.h"
#include "Views/UpdaterView.h"

namespace {

// splashMs 0 skips the splash delay, and the updater model is the caller's fake, returned with its
// parent ignored, so the test keeps ownership.
UpdaterMainViewController::Options testOptions(FakeUpdaterModel* model) {
  UpdaterMainViewController::Options options;
  options.bundle = {"0.1.0", "57", "io.velorin.Update.test", "Velorin Update"};
  options.splashMs = 0;
  options.makeViewModel = [model](QObject*) { return model; };
  // The console's fake is parented to whatever the window passes, so it is destroyed with the
  // window.
  options.makeEngineeringModel = [](QObject* parent) {
    auto* fake = new FakeEngineeringModel;
    fake->setParent(parent);
    return fake;
  };
  return options;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void titleNeedsBothVersions() {
    // The version is put in the title only when both version and build are present; if either is
    // empty, just the name is shown.
    QCOMPARE((BundleInfo{"0.1.0", "57", "id", "Velorin Update"}).windowTitle(), QString("Velorin Update v0.1.0.57"));
    QCOMPARE((BundleInfo{"0.1.0", "", "id", "Velorin Update"}).windowTitle(), QString("Velorin Update"));
    QCOMPARE((BundleInfo{"", "57", "id", "Velorin Update"}).windowTitle(), QString("Velorin Update"));
    QCOMPARE((BundleInfo{"0.1.0", "57", "id", "Velorin Update"}).splashVersion(), QString("Updater v0.1.0.57"));
  }

  void splashGivesWayToTheUpdater() {
    FakeUpdaterModel model;
    auto options = testOptions(&model);
    // A visible splash delay, so the test can inspect the splash before it is replaced.
    options.splashMs = 300;
    UpdaterMainViewController window(options);
    window.show();
    QCOMPARE(window.windowTitle(), QString("Velorin Update v0.1.0.57"));
    QVERIFY(window.splashScreen() != nullptr);
    QCOMPARE(window.splashScreen()->findChild<QLabel*>("versionLabel")->text(), QString("Updater v0.1.0.57"));
    QTest::qWait(50);
    saveScreenshot(&window, "window-splash");
    // The splash removes itself on its own timer; the generous timeout only bounds the wait.
    QTRY_VERIFY_WITH_TIMEOUT(window.splashScreen() == nullptr, 10000);
    QVERIFY(window.updaterView()->isVisible());
  }

  void modesSwitchFromTheMenu() {
    FakeUpdaterModel model;
    UpdaterMainViewController window(testOptions(&model));
    window.show();
    // Entering engineering mode closes the updater model's ports first, so the console can open
    // them.
    window.engineeringMenuPressed();
    QCOMPARE(window.mode(), EngineeringMode::Engineering);
    QCOMPARE(window.windowTitle(), QString("Engineering mode"));
    QVERIFY(window.engineeringMenuItem->isChecked());
    QVERIFY(!window.updateMenuItem->isChecked());
    QVERIFY(!window.updaterView()->isVisible());
    QCOMPARE(model.closes, 1);  // the updater lets go of the ports
    EngineeringView* console = window.engineeringView();
    QVERIFY(console && console->isVisible());
    // A second time changes nothing.
    window.engineeringMenuPressed();
    QCOMPARE(window.engineeringView(), console);
    QCOMPARE(model.closes, 1);
    // Even with splashMs 0 the splash is removed through the event loop, so it is awaited before
    // the screenshot.
    QTRY_VERIFY(window.splashScreen() == nullptr);
    saveScreenshot(&window, "window-engineering");

    // Returning reopens the updater's ports once and hides the console instead of destroying it.
    window.updaterMenuPressed();
    QCOMPARE(window.mode(), EngineeringMode::Updater);
    QCOMPARE(window.windowTitle(), QString("Velorin Update"));
    QVERIFY(window.updaterView()->isVisible());
    QVERIFY(!console->isVisible());
    QCOMPARE(model.reopens, 1);
    // The console kept its model while hidden.
    window.engineeringMenuPressed();
    QCOMPARE(window.engineeringView(), console);
  }

  void menuCommandsReachTheViews() {
    FakeUpdaterModel model;
    // State 2 is the one screenFor maps to the Pedal screen.
    model.state = 2;
    int picked = 0;
    UpdaterMainViewController window(testOptions(&model));
    // Replacing the picker keeps a real file dialog from opening; it only counts the call and
    // returns no files.
    window.updaterView()->pickFiles = [&] {
      ++picked;
      return QStringList();
    };
    window.localUpdatePressed();
    QCOMPARE(picked, 1);
    window.engineeringMenuPressed();
    window.addIdentityRequest();
    QCOMPARE(window.engineeringView()->outputTextBox->toPlainText(), QString("F0 7E 7F 06 01 F7\n"));
    window.sendPressed();
    QVERIFY(window.engineeringView()->isSendingInProgress);
    // The console's model is the fake made by testOptions, so the cast exposes its cancel counter.
    auto* console = static_cast<FakeEngineeringModel*>(window.engineeringView()->viewModel());
    window.cancelPressed();
    QCOMPARE(console->cancels, 1);
  }

  // With another copy running the alert names that copy; otherwise Lumo running blocks the start.
  void blockedStartShowsOnlyTheAlert_data() {
    QTest::addColumn<bool>("another");
    QTest::addColumn<QString>("description");
    QTest::newRow("another copy") << true << "ANOTHER COPY OF VELORIN UPDATE IS ALREADY RUNNING.";
    QTest::newRow("sibling") << false << "LUMO APPLICATION IS RUNNING.";
  }
  void blockedStartShowsOnlyTheAlert() {
    QFETCH(bool, another);
    QFETCH(QString, description);
    int made = 0;
    int quits = 0;
    int activations = 0;
    UpdaterMainViewController::Options options;
    options.bundle = {"0.1.0", "57", "io.velorin.Update.test", "Velorin Update"};
    options.anotherInstance = another;
    options.lumoRunning = !another;
    // Counts creations: a blocked start must not make a view model at all, so nothing starts
    // scanning.
    options.makeViewModel = [&](QObject*) -> UpdaterViewModelWrapper* {
      ++made;
      return nullptr;
    };
    options.quit = [&] { ++quits; };
    options.activateOther = [&] { ++activations; };
    int siblingActivations = 0;
    options.activateSibling = [&] { ++siblingActivations; };
    UpdaterMainViewController window(options);
    window.show();
    QCOMPARE(made, 0);  // nothing scans
    QVERIFY(window.updaterView() == nullptr);
    QVERIFY(window.alertView() != nullptr);
    QCOMPARE(window.alertView()->alertDescription->text(), description);
    // Engineering mode is refused as well while only the alert is shown.
    window.engineeringMenuPressed();
    QVERIFY(window.engineeringView() == nullptr);
    saveScreenshot(&window, another ? "window-another-instance" : "window-sibling-running");
    // Closing quits and brings the running application to the front: the other copy in one case,
    // Lumo in the other.
    QTest::mouseClick(window.alertView()->closeButton, Qt::LeftButton);
    QCOMPARE(quits, 1);
    // The one that runs instead comes to the front.
    QCOMPARE(activations, another ? 1 : 0);
    QCOMPARE(siblingActivations, another ? 0 : 1);
  }

  void secondCopyFindsTheFirstAndRaisesIt() {
    QTemporaryDir runtime;
    // A private runtime directory keeps this lock and its channel apart from any real running
    // copy.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // The pid makes the id unique, so parallel runs of the test do not share a lock.
    const QString id = "io.velorin.Update.test-" + QString::number(QCoreApplication::applicationPid());
    AppInstance first(id);
    QVERIFY(first.acquire());
    int raised = 0;
    // The first copy listens for activation requests; a later copy's activateOther is counted here
    // once it arrives through the event loop.
    first.listen([&] { ++raised; });
    AppInstance second(id);
    QVERIFY(!second.acquire());
    QVERIFY(second.anotherInstanceIsRunning());
    QVERIFY(second.activateOther());
    QTRY_COMPARE(raised, 1);
  }

  void siblingIsFoundByItsProcess() {
    QCOMPARE(AppInstance::runningProcesses("velorin-no-such-program"), 0);
    // The kernel keeps only the first 15 characters of a process name, so this test appears as
    // main_window_tes.
    QVERIFY(AppInstance::runningProcesses("main_window_tes") >= 1);  // this test, as the kernel names it
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
