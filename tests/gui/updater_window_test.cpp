// The updater inside a host window (embedded use): the overlay dims and
// covers the host, turns its indicator until the view model is given, then
// holds the updater view; CLOSE or Escape removes it and tells the host.
#include <QProgressBar>
#include <QTest>

#include "Fakes.h"
#include "Views/UpdaterView.h"
#include "Views/UpdaterWindow.h"
#include "Views/Widgets.h"

class UpdaterWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void theOverlayHoldsTheUpdaterAndCloses_data() {
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("CLOSE clicked") << false;
    QTest::newRow("Escape") << true;
  }
  void theOverlayHoldsTheUpdaterAndCloses() {
    QFETCH(bool, byKeyboard);
    QWidget host;
    host.resize(1000, 700);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QPointer<UpdaterWindow> overlay = new UpdaterWindow(&host);
    int closed = 0;
    overlay->onClose = [&] { ++closed; };
    overlay->QWidget::show();
    QCOMPARE(overlay->geometry(), host.rect());
    QVERIFY(overlay->progress->isVisible());  // turning until the model is given
    QVERIFY(!overlay->closeButton->isVisible());

    FakeUpdaterModel model;
    model.rightPanel = false;  // one pedal: no list
    model.state = 2;
    model.status = 2;
    overlay->show(&model);
    QVERIFY(overlay->updaterView);
    QVERIFY(overlay->updaterView->isVisible());
    QVERIFY(overlay->updaterView->infoView->isVisible());
    QVERIFY(!overlay->updaterView->rightPanelButton->isVisible());
    QVERIFY(!overlay->progress->isVisible());
    QVERIFY(overlay->closeButton->isVisible());
    host.resize(1100, 760);
    QTRY_COMPARE(overlay->geometry(), host.rect());
    saveScreenshot(&host, "updater-window");

    if (byKeyboard) {
      QTest::keyClick(overlay, Qt::Key_Escape);
    } else {
      QTest::mouseClick(overlay->closeButton, Qt::LeftButton);
    }
    QCOMPARE(closed, 1);
    QCOMPARE(model.closes, 1);  // the view model stops following the pedal
    QTRY_VERIFY(overlay.isNull());
  }
};

QTEST_MAIN(UpdaterWindowTest)
#include "updater_window_test.moc"
