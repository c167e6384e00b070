// The desktop application end to end, as a musician uses it: the window
// opens on a real display (Xvfb), the splash goes, a simulated pedal on the
// test JACK server appears with its picture, INSTALL UPDATE is clicked, the
// progress moves, "Firmware is updated" shows and the pedal reports the new
// version. Pictures of each step go to the build tree.
// The test bed first: the simulator has a member named like Qt's emit macro.
#include "ViewModelTestBed.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <chrono>
#include <functional>
#include <thread>

#include "Bridge/UpdaterViewModelWrapper.h"
#include "Fakes.h"
#include "Views/UpdaterMainViewController.h"
#include "Views/UpdaterView.h"
#include "Views/Widgets.h"

namespace {

using namespace std::chrono_literals;
using viewmodel_test::ViewModelTestBed;

// Runs the event loop until the condition holds; false after the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DesktopEndToEnd : public ViewModelTestBed {};

TEST_F(DesktopEndToEnd, ThePedalIsUpdatedByClickingInstallUpdate) {
  static int argc = 1;
  static char name[] = "e2e_test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_NE(QGuiApplication::platformName(), QString("offscreen")) << "this test wants a display (Xvfb)";

  publish({firmware("Kesmet", "1.30", 40), firmware("Kesmet", "1.30", 20, true)});  // user and DSP code
  Updater::CoreViewModel& model = makeViewModel();
  startPedals({"type=Kesmet version=1.25 dsp=1.25 esn=10111213141516"});

  UpdaterMainViewController::Options options;
  options.bundle = BundleInfo::current();
  options.makeViewModel = [&model](QObject* parent) { return new UpdaterViewModelWrapper(&model, parent); };
  auto window = std::make_unique<UpdaterMainViewController>(options);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  UpdaterView* view = window->updaterView();
  ASSERT_NE(view, nullptr);
  saveScreenshot(window.get(), "e2e-1-splash");

  ASSERT_TRUE(waitUntil([&] { return window->splashScreen() == nullptr; }, 30s)) << "the splash stayed";
  ASSERT_TRUE(waitUntil(
      [&] {
        return view->infoView->isVisible() && view->deviceNameLabel->text() == "Kesmet" &&
               view->availableVersionValueLabel->text() == "1.30" && view->updateButton->opacity() == 1.0;
      },
      120s))
      << "the pedal and its latest version did not show; name '" << view->deviceNameLabel->text().toStdString()
      << "', latest '" << view->availableVersionValueLabel->text().toStdString() << "'";
  EXPECT_FALSE(view->deviceImage->pixmap().isNull()) << "no picture of the pedal";
  EXPECT_EQ(view->updateButtonLabel->text().toStdString(), "INSTALL UPDATE");
  EXPECT_EQ(view->deviceVersionValueLabel->text().toStdString(), "1.25");
  saveScreenshot(window.get(), "e2e-2-pedal-found");

  QTest::mouseClick(view->updateButton, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return view->updateProcessView->isVisible(); }, 60s)) << "no progress screen";
  // The bar fills as the firmware goes in.
  int widest = 0;
  bool pictured = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        widest = std::max(widest, view->progressValue->width());
        if (!pictured && widest > view->progressBar->width() / 3) {
          saveScreenshot(window.get(), "e2e-3-progress");
          pictured = true;
        }
        return view->resultView->isVisible();
      },
      300s))
      << "the update did not end; progress '" << view->progressLabel->text().toStdString() << "'";
  EXPECT_GT(widest, 0) << "the progress bar never moved";
  EXPECT_EQ(view->resultLabel->text().toStdString(), "Firmware is updated");
  saveScreenshot(window.get(), "e2e-4-result");
  EXPECT_EQ(userVersion(0), "1.30") << "the pedal does not report the new version";

  // Back on the pedal's panel, the new version and nothing more to install.
  EXPECT_TRUE(waitUntil(
      [&] { return view->infoView->isVisible() && view->deviceVersionValueLabel->text() == "1.30"; }, 120s))
      << "the panel shows version '" << view->deviceVersionValueLabel->text().toStdString() << "'";
  EXPECT_EQ(view->updateButtonLabel->text().toStdString(), "REINSTALL UPDATE");
  saveScreenshot(window.get(), "e2e-5-up-to-date");
  window.reset();
}

}  // namespace
