// The bridge between the core view model and the views: conversions of the
// view model's rows and reports, and reports that arrive on other threads.
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <thread>

#include "Fakes.h"

#include "Bridge/UpdaterViewModelWrapper.h"
#include "viewmodel/CoreViewModel.h"
#include "protocol/DeviceTypes.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"

namespace {

// Builds a bare device record with no connection behind it, so onModel can be fed a chosen fid,
// pid and type without a scanner or a pedal.
std::shared_ptr<Updater::DeviceInfo> record(uint8_t fid, uint8_t pid, VX::DeviceType type) {
  auto device = std::make_shared<Updater::DeviceInfo>(nullptr);
  device->fid = fid;
  device->pid = pid;
  device->type = type;
  return device;
}

// Builds one row as the view model would hand it over; the defaults give a plain pedal that is
// neither chained nor on an unsupported connection.
Updater::UpdaterDevice row(const std::string& name, uint16_t code, bool chained = false, bool foreign = false) {
  Updater::UpdaterDevice shown;
  shown.name = name;
  shown.fidpid = code;
  shown.isChained = chained;
  shown.isConnectionUnsupported = foreign;
  return shown;
}

}  // namespace

class BridgeTest : public QObject {
  Q_OBJECT

 private slots:
  // Negative progress means no load is running, so nothing is reported; from 0 up, each value
  // gives one report. The text truncates rather than rounds: 0.999 shows as 99%, and only 1.0
  // shows 100%.
  void dfuProgressBecomesTextAndValue_data() {
    QTest::addColumn<float>("progress");
    QTest::addColumn<int>("reports");
    QTest::addColumn<QString>("text");
    QTest::newRow("not started") << -1.0f << 0 << QString();
    QTest::newRow("start") << 0.0f << 1 << "Firmware loading 0%";
    QTest::newRow("quarter") << 0.25f << 1 << "Firmware loading 25%";
    QTest::newRow("half") << 0.5f << 1 << "Firmware loading 50%";
    QTest::newRow("almost") << 0.999f << 1 << "Firmware loading 99%";
    QTest::newRow("done") << 1.0f << 1 << "Firmware loading 100%";
  }
  // A wrapper with no view model is enough here, because onDfuUpdate only turns the fraction into
  // text and passes the same float on as the second argument.
  void dfuProgressBecomesTextAndValue() {
    QFETCH(float, progress);
    QFETCH(int, reports);
    QFETCH(QString, text);
    UpdaterViewModelWrapper wrapper;
    QSignalSpy spy(&wrapper, &UpdaterViewModelWrapper::loadProcessUpdated);
    wrapper.onDfuUpdate(progress);
    QCOMPARE(spy.count(), reports);
    if (reports) {
      QCOMPARE(spy.at(0).at(0).toString(), text);
      QCOMPARE(spy.at(0).at(1).toFloat(), progress);
    }
  }

  // The rows are the view model's: names and codes as it made them (the
  // shared boot code told apart there), nothing derived again here.
  void listTakesTheViewModelsRowsAsTheyAre() {
    // The cast picks the constructor that takes a view model, with none behind it, so onList can
    // be driven directly without a scanner starting.
    UpdaterViewModelWrapper wrapper(static_cast<Updater::CoreViewModel*>(nullptr));
    QSignalSpy listed(&wrapper, &UpdaterViewModelWrapper::deviceListUpdated);
    // Codes pass through untouched (0x1701 stays 0x1701), the chained and unsupported flags keep
    // their positions, and an empty name stays empty instead of being filled in.
    wrapper.onList({row("Fennick", 0x1701, true), row("Pallamo", 0x1301), row("Dorvik", 0x1302),
                    row("Brenno", 0x1304, false, true), row("", 0x7777)});
    QCOMPARE(listed.count(), 1);
    QCOMPARE(wrapper.deviceCount(), 5);
    QCOMPARE(wrapper.getDevice(0).name, QString("Fennick"));
    QCOMPARE(wrapper.getDevice(0).fidpid, uint16_t(0x1701));
    QVERIFY(wrapper.getDevice(0).isChained);
    QVERIFY(!wrapper.getDevice(0).isConnectionUnsupported);
    QCOMPARE(wrapper.getDevice(1).name, QString("Pallamo"));
    QCOMPARE(wrapper.getDevice(1).fidpid, uint16_t(0x1301));
    QCOMPARE(wrapper.getDevice(2).name, QString("Dorvik"));
    QCOMPARE(wrapper.getDevice(2).fidpid, uint16_t(0x1302));
    QVERIFY(wrapper.getDevice(3).isConnectionUnsupported);
    QVERIFY(!wrapper.getDevice(3).isChained);
    QCOMPARE(wrapper.getDevice(4).name, QString());
    QCOMPARE(wrapper.getDevice(4).fidpid, uint16_t(0x7777));
    // Out of range: an empty row, never a crash.
    QCOMPARE(wrapper.getDevice(9).fidpid, uint16_t(0));
    // An empty list replaces the old one instead of being ignored, so the count drops back to 0.
    wrapper.onList({});
    QCOMPARE(wrapper.deviceCount(), 0);
  }

  // The selected pedal's report goes through the view model's row: a
  // Dorvik in the boot code it shares with the Pallamo is a Dorvik.
  void modelReportCarriesTheRowsFlags() {
    // With a null view model, onModel has no row list to consult, so name and code must come from
    // the device record itself.
    UpdaterViewModelWrapper wrapper(static_cast<Updater::CoreViewModel*>(nullptr));
    QSignalSpy spy(&wrapper, &UpdaterViewModelWrapper::deviceDataUpdated);
    // A null device is dropped without a report, so a selection that has gone away does not blank
    // the panel.
    wrapper.onModel(nullptr);
    QCOMPARE(spy.count(), 0);
    // With fid 0x13 and pid 0x05, the expected code 0x1305 is fid in the high byte and pid in the
    // low byte, and the name comes from the type.
    auto device = record(0x13, 0x05, VX::Ulmara);
    // Set on the record only, to show that the flag is copied into the report.
    device->isConnectionUnsupported = true;
    wrapper.onModel(device);
    QCOMPARE(spy.count(), 1);
    const auto row = spy.at(0).at(0).value<UpdaterDeviceWrapper>();
    QCOMPARE(row.name, QString("Ulmara"));
    QCOMPARE(row.fidpid, uint16_t(0x1305));
    QVERIFY(row.isConnectionUnsupported);
    // Here fid 0x13 with pid 0x41 must come out as 0x1302, not 0x1341, so the code follows the
    // Dorvik type rather than the raw pid.
    wrapper.onModel(record(0x13, 0x41, VX::Dorvik));
    QCOMPARE(spy.count(), 2);
    const auto dorvik = spy.at(1).at(0).value<UpdaterDeviceWrapper>();
    QCOMPARE(dorvik.name, QString("Dorvik"));
    QCOMPARE(dorvik.fidpid, uint16_t(0x1302));
    QVERIFY(!dorvik.isConnectionUnsupported);
  }

  // Without a view model the application shows no pedal that is not there.
  void withoutAViewModelThereAreNoPedalsAndNothingActs() {
    // Default construction makes a wrapper with no view model, the form used to preview the views.
    UpdaterViewModelWrapper preview;
    QCOMPARE(preview.deviceCount(), 0);
    QCOMPARE(preview.getDevice(0).fidpid, uint16_t(0));
    // Even a .txt path that does not exist is reported compatible, so the file picker does not
    // refuse files when there is no model to ask.
    QVERIFY(preview.isCompatible({"/nowhere/file.txt"}));
    // The two update calls have nothing to act on; the test only requires that they return.
    preview.performUpdate({"/nowhere/file.syx"});
    preview.performUpdateToLatestVersion();
    QCOMPARE(preview.getName(), QString("Not connected"));
  }

  // The view model the application makes goes with its wrapper: its device
  // scanner and its threads stop, and a second one can start after it.
  void theWrapperOwnsTheViewModelItMakes() {
    // The scanner is one process-wide instance, so its running flag shows whether the wrapper's
    // view model really stopped it.
    Updater::DeviceScanner& scanner = *Updater::DeviceScanner::Instance();
    // Two rounds: the second proves that a scanner stopped by the first deletion can be started
    // again by a fresh view model.
    for (int round = 0; round < 2; ++round) {
      // The temporary main view model hands out a wrapper that outlives it; deleting that wrapper
      // is what must take the view model and its scanner down.
      UpdaterViewModelWrapper* wrapper = UpdaterMainViewModel().getUpdaterViewModel();
      QVERIFY(wrapper->viewModel());
      QVERIFY(wrapper->viewModel()->isScannerRunning());
      QVERIFY(scanner.isRunning());
      delete wrapper;
      QVERIFY(!scanner.isRunning());
    }
  }

  // The model reports on its own threads; a receiver on the user-interface
  // thread gets each report there, in order.
  void reportsFromAnotherThreadArriveOnTheReceiversThread() {
    // No view model, so every report here comes only from the worker thread's direct calls.
    UpdaterViewModelWrapper wrapper(static_cast<Updater::CoreViewModel*>(nullptr));
    QObject receiver;
    QList<int> states;
    bool allOnMain = true;
    // A queued connection makes each emission a posted event, so the lambda runs on the receiver's
    // thread when that thread's loop runs, in the order the events were posted.
    QObject::connect(&wrapper, &UpdaterViewModelWrapper::viewStateUpdated, &receiver,
                     [&](int state) {
                       states.append(state);
                       allOnMain = allOnMain && QThread::currentThread() == receiver.thread();
                     },
                     Qt::QueuedConnection);
    // Joined before any waiting, so every state has been emitted from the worker before the main
    // loop delivers any of them.
    std::thread worker([&] {
      for (int state : {0, 2, 3, 4}) wrapper.onState(state);
      wrapper.onList({row("Yelto", 0x1707)});
    });
    worker.join();
    // QTRY_COMPARE spins the event loop, which is what delivers the queued reports; without it
    // states would stay empty.
    QTRY_COMPARE_WITH_TIMEOUT(states.size(), 4, 10000);
    QCOMPARE(states, QList<int>({0, 2, 3, 4}));
    QVERIFY(allOnMain);
    // Checked only after the loop has run, so the list sent from the worker has had time to land.
    QCOMPARE(wrapper.deviceCount(), 1);
  }

  // Only a number directly before % is cut to its whole part, by truncation: 34.7826 becomes 34
  // and 99.9 becomes 99. Text with no number, or a non-number before %, comes back unchanged.
  void progressIsShownInWholePercent_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("fraction") << "Programming 34.7826%" << "Programming 34%";
    QTest::newRow("almost done is not done") << "Programming 99.9%" << "Programming 99%";
    QTest::newRow("whole") << "Programming 100%" << "Programming 100%";
    QTest::newRow("no percentage") << "Preparing" << "Preparing";
    QTest::newRow("not a number") << "Canceling... x%" << "Canceling... x%";
  }
  void progressIsShownInWholePercent() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(UpdaterViewModelWrapper::wholePercent(text), shown);
  }

  void eachStateHasItsScreen() {
    // Indexed by view-model state: 0 and 1 both show Searching, 2 the pedal, and on through 8,
    // PedalLost.
    const QList<UpdaterScreen> screens{UpdaterScreen::Searching, UpdaterScreen::Searching, UpdaterScreen::Pedal,
                                       UpdaterScreen::Updating,  UpdaterScreen::Updated,   UpdaterScreen::Failed,
                                       UpdaterScreen::Downloading, UpdaterScreen::PowerCycle, UpdaterScreen::PedalLost};
    for (int state = 0; state < screens.size(); ++state) {
      QCOMPARE(UpdaterViewModelWrapper::screenFor(state), screens.at(state));
    }
    // State 9 is past the table and falls back to Searching rather than to an undefined screen.
    QCOMPARE(UpdaterViewModelWrapper::screenFor(9), UpdaterScreen::Searching);
  }

  // Status 2 and 3 let the button be pressed, with 3 meaning reinstall; 0 and 1 mean the server
  // has not answered yet. A non-empty refusal overrides even status 2.
  void installCanBePressedOrSaysWhyNot_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("canPress");
    QTest::addColumn<QString>("whyNot");
    const QString looking = "Looking for the latest firmware on the firmware server...";
    QTest::newRow("offered") << 2 << "" << true << "";
    QTest::newRow("up to date: reinstall") << 3 << "" << true << "";
    QTest::newRow("no answer yet") << 0 << "" << false << looking;
    QTest::newRow("selected, before the answer") << 1 << "" << false << looking;
    QTest::newRow("the view model's reason first") << 2 << "Another update is running." << false
                                                   << "Another update is running.";
  }
  void installCanBePressedOrSaysWhyNot() {
    QFETCH(int, status);
    QFETCH(QString, refusal);
    QFETCH(bool, canPress);
    QFETCH(QString, whyNot);
    // The fake supplies status and refusal, and installAction combines them; the wrapper is not
    // involved.
    FakeUpdaterModel model;
    model.status = status;
    model.refusal = refusal;
    const UpdaterAction action = model.installAction();
    QCOMPARE(action.canPress, canPress);
    QCOMPARE(action.whyNot, whyNot);
  }

  // Each raw reason is matched by its content and mapped to a fixed sentence; anything
  // unrecognised gets "The update cannot start: " with its first letter capitalised and a full
  // stop added, and an empty reason stays empty.
  void everyReasonReadsAsASentence_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("none") << "" << "";
    QTest::newRow("offline") << "the repository cannot be reached: repository unreachable: timeout"
                             << "The firmware server cannot be reached. Check your internet connection.";
    QTest::newRow("busy") << "another update is running" << "Another update is running. Wait until it has finished.";
    QTest::newRow("no entry") << "the repository has no firmware for this pedal type"
                              << "The firmware server has no firmware for this pedal yet.";
    // A refused index is firmware not to be trusted, never "no firmware".
    const QString refused = "the repository has no firmware for this pedal type: index refused: ";
    QTest::newRow("unsigned")
        << refused + "the index is not signed (no idx.ini.minisig beside it); unsigned repositories are used "
                     "only when allowed (--allow-unsigned)"
        << "The firmware on the server is not signed by Velorin, so it is not installed. Preferences can allow "
           "unsigned firmware for a server you run yourself.";
    QTest::newRow("expired") << refused + "the index expired on 2026-01-31T00:00:00Z"
                             << "The firmware list on the server has expired, so it is not installed. Try again "
                                "later.";
    QTest::newRow("rolled back")
        << refused + "the repository offers an older index than it did before (serial 7 < 9)"
        << "The firmware server offers an older firmware list than before, so nothing is installed from it.";
    QTest::newRow("untrusted key") << refused + "the index is signed by key 0123456789ABCDEF, which is not trusted"
                                   << "The firmware on the server does not carry a valid Velorin signature, so it "
                                      "is not installed.";
    QTest::newRow("unknown") << "the latest version has no SysEx firmware file"
                             << "The update cannot start: the latest version has no SysEx firmware file.";
  }
  void everyReasonReadsAsASentence() {
    QFETCH(QString, reason);
    QFETCH(QString, sentence);
    // musicianReason is static and takes a std::string, so the QString data is converted before
    // the call.
    QCOMPARE(UpdaterViewModelWrapper::musicianReason(reason.toStdString()), sentence);
  }
};

QTEST_MAIN(BridgeTest)
#include "bridge_test.moc"
