// The engineering console's screen: port lists, sending and cancelling,
// log colours, dropped files and the identity request.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QUrl>
#include <thread>

#include "Fakes.h"
#include "Views/EngineeringView.h"

namespace {

// Collects every entry's text so that a whole combo box can be compared against one expected list.
QStringList items(QComboBox* box) {
  QStringList list;
  for (int i = 0; i < box->count(); ++i) list.append(box->itemText(i));
  return list;
}

}  // namespace

class EngineeringViewTest : public QObject {
  Q_OBJECT

 private slots:
  // Entry 0 is "none" in both lists, so model port indices line up with combo indices: selectedIn
  // 2 shows the second real port, and picking index 1 reports 1.
  void portListsStartWithNone() {
    FakeEngineeringModel model;
    EngineeringView view(&model);
    QCOMPARE(items(view.inPorts), QStringList({"none"}));
    QCOMPARE(items(view.outPorts), QStringList({"none"}));

    model.ins = {"Kesmet MIDI 1", "Fennick MIDI 1"};
    model.outs = {"Kesmet MIDI 1"};
    model.selectedIn = 2;
    // The view may apply the new lists on a later pass through the event loop, hence the
    // QTRY_COMPARE that follows.
    emit model.portListUpdated();
    QTRY_COMPARE(items(view.inPorts), QStringList({"none", "Kesmet MIDI 1", "Fennick MIDI 1"}));
    QCOMPARE(items(view.outPorts), QStringList({"none", "Kesmet MIDI 1"}));
    QCOMPARE(view.inPorts->currentIndex(), 2);
    // Showing the model's selection does not select again.
    QVERIFY(model.inSelections.isEmpty());
    QVERIFY(model.outSelections.isEmpty());

    // Only user changes made after the fill reach the model, each once, in the order made.
    view.outPorts->setCurrentIndex(1);
    view.inPorts->setCurrentIndex(0);
    QCOMPARE(model.outSelections, QList<int>({1}));
    QCOMPARE(model.inSelections, QList<int>({0}));
  }

  void sendRunsUntilTheModelSaysDoneAndTheButtonCancels() {
    FakeEngineeringModel model;
    EngineeringView view(&model);
    view.resize(1000, 600);
    view.show();
    // The text has no trailing newline; the model receives it with one added.
    view.outputTextBox->setPlainText("F0 7E 7F 06 01 F7");
    view.waitResponseCheckbox->setChecked(true);
    view.delayCheckbox->setChecked(true);
    // The spin box value reaches the model unchanged as delayMs, alongside the wait and delay
    // switches.
    view.delayTimeoutTextView->setValue(250);
    QTest::mouseClick(view.sendButton, Qt::LeftButton);
    // While sending, the ports, the clear button and the text are locked so the message and its
    // route cannot change mid-send.
    QVERIFY(view.isSendingInProgress);
    QCOMPARE(model.sentText, QString("F0 7E 7F 06 01 F7\n"));
    QVERIFY(model.waitType);
    QVERIFY(model.delayOn);
    QCOMPARE(model.delayMs, 250);
    QCOMPARE(view.sendButton->text(), QString("Cancel"));
    QVERIFY(!view.outCleanButton->isEnabled());
    QVERIFY(!view.outPorts->isEnabled());
    QVERIFY(!view.inPorts->isEnabled());
    QVERIFY(view.outputTextBox->isReadOnly());

    // Progress from the model's thread.
    std::thread([&] { model.pending(false, 0.5f); }).join();
    QTRY_COMPARE(view.progressIndicator->value(), 500);
    QVERIFY(view.progressIndicator->isVisibleTo(&view));
    saveScreenshot(&view, "engineering-sending");

    // The button now cancels; the send ends when the model says so.
    QTest::mouseClick(view.sendButton, Qt::LeftButton);
    QCOMPARE(model.cancels, 1);
    QVERIFY(view.isSendingInProgress);
    // Done is reported by the model, and only that unlocks the controls, restores Send and hides
    // the bar.
    std::thread([&] { model.pending(true, 1.0f); }).join();
    QTRY_VERIFY(!view.isSendingInProgress);
    QCOMPARE(view.sendButton->text(), QString("Send"));
    QVERIFY(view.outCleanButton->isEnabled());
    QVERIFY(view.outPorts->isEnabled());
    QVERIFY(!view.outputTextBox->isReadOnly());
    QVERIFY(!view.progressIndicator->isVisibleTo(&view));
  }

  void logLinesTakeTheColourOfTheirKind() {
    FakeEngineeringModel model;
    EngineeringView view(&model);
    // Level 2 on output is expected to show red and level 1 on input green; received messages show
    // at 0.8 alpha.
    emit model.systemOutput("Output port not selected\n", 2);
    emit model.systemInput("Input port opened\n", 1);
    emit model.inputTextAdded("F0 7E 00 06 02 F7\n");
    QTRY_VERIFY(!view.outputStateTextBox->toPlainText().isEmpty());
    QTRY_VERIFY(!view.inputTextBox->toPlainText().isEmpty());
    // Reads the foreground of the first text fragment, which is the colour the first appended line
    // received.
    const auto colourOf = [](QTextEdit* pane) {
      const QTextBlock block = pane->document()->begin();
      return block.begin().fragment().charFormat().foreground().color();
    };
    QCOMPARE(colourOf(view.outputStateTextBox), QColor(Qt::red));
    QCOMPARE(colourOf(view.inputStateTextBox), QColor(Qt::green));
    QCOMPARE(colourOf(view.inputTextBox).alphaF(), 0.8f);
    saveScreenshot(&view, "engineering-logs");

    // Clearing the input side empties both input panes and leaves the output log alone, and the
    // reverse holds for the output side.
    view.clearInputButtonPressed();
    QVERIFY(view.inputTextBox->toPlainText().isEmpty());
    QVERIFY(view.inputStateTextBox->toPlainText().isEmpty());
    QVERIFY(!view.outputStateTextBox->toPlainText().isEmpty());
    view.clearOutputButtonPressed();
    QVERIFY(view.outputStateTextBox->toPlainText().isEmpty());
  }

  void droppedSyxFilesAddTheirMessagesAndOthersNothing() {
    QTemporaryDir dir;
    const auto write = [&](const QString& name, const QByteArray& bytes) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(bytes);
    };
    // The .syx file holds two messages, each from F0 to F7; the .txt holds one, to show that
    // content alone is not enough.
    write("id.syx", QByteArray::fromHex("f07e7f0601f7f0000102f7"));
    write("id.txt", QByteArray::fromHex("f07e7f0601f7"));
    FakeEngineeringModel model;
    EngineeringView view(&model);
    // The call succeeds for the .txt, yet nothing is added, so only the .syx extension lets bytes
    // in.
    QVERIFY(view.outputTextBox->dropFiles({QUrl::fromLocalFile(dir.filePath("id.txt"))}));
    QVERIFY(view.outputTextBox->toPlainText().isEmpty());
    view.outputTextBox->setPlainText("F0 00 F7");
    // The file that does not exist contributes nothing; the messages from id.syx are appended
    // after the existing text as uppercase spaced hex.
    view.outputTextBox->dropFiles({QUrl::fromLocalFile(dir.filePath("id.syx")),
                                   QUrl::fromLocalFile(dir.filePath("missing.syx"))});
    const QString text = view.outputTextBox->toPlainText();
    QVERIFY2(text.startsWith("F0 00 F7\nF0 7E 7F 06 01 F7"), qPrintable(text));
    QVERIFY(text.contains("F0 00 01 02 F7"));
  }

  void identityRequestGoesOnALineOfItsOwn() {
    FakeEngineeringModel model;
    EngineeringView view(&model);
    // On an empty pane the request is written with a newline after it.
    view.addIdentityRequest();
    QCOMPARE(view.outputTextBox->toPlainText(), QString("F0 7E 7F 06 01 F7\n"));
    view.outputTextBox->setPlainText("F0 01 F7");
    // When the existing text does not end in a newline, one is inserted first, so the request
    // starts on its own line.
    view.addIdentityRequest();
    QCOMPARE(view.outputTextBox->toPlainText(), QString("F0 01 F7\nF0 7E 7F 06 01 F7\n"));
  }

  void emptyMessagePaneExplainsItself() {
    FakeEngineeringModel model;
    EngineeringView view(&model);
    view.resize(1000, 600);
    view.show();
    QVERIFY(DraggableTextView::placeHolderTitleString().startsWith(
        "Enter messages in any convenient format, for example:\n\nF0 7E 7F 06 01 F7\n\n"));
    QVERIFY(DraggableTextView::placeHolderTitleString().endsWith(
        "select \u201cDelay\u201d checkbox."));
    // Gives the shown window time to paint the placeholder before the screenshot is taken.
    QTest::qWait(50);
    saveScreenshot(&view, "engineering-empty");
  }
};

QTEST_MAIN(EngineeringViewTest)
#include "engineering_view_test.moc"
