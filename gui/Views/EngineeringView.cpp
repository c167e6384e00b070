/*
 * A MIDI test bench. The left column holds the messages to send, typed or dropped in as .syx
 * files, with a log of the sending; the right column shows the data received and its log.
 * EngineeringViewModelWrapper does the work: the view hands it port choices, send options and the
 * text, and its signals, emitted on its own threads, reach the view through queued connections.
 * One button toggles between send() and cancel() according to isSendingInProgress. Progress
 * reports from send are moved to the user-interface thread before any widget is touched.
 */
#include "Views/EngineeringView.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include "Bridge/EngineeringViewModelWrapper.h"
#include "support/Trace.h"
#include "Views/UpdaterStyle.h"

namespace {

// Lists fallback families, so the first one installed is used, and the monospace hint covers the
// case where none of them is.
QFont monoFont() {
  QFont font(QStringLiteral("SF Mono"));
  font.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setPointSizeF(12);
  return font;
}

// A play or stop symbol in a circle, in a colour.
QIcon symbol(bool stop, const QColor& colour) {
  // A 40 px square. The circle is inset by 3 with a 3 px pen, so the stroke stays inside the
  // square. The 13 px stop square runs from 13.5 to 26.5, centred at 20. The play triangle spans y
  // 12 to 28 around the same centre.
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, 3));
  painter.drawEllipse(QRectF(3, 3, 34, 34));
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  if (stop) {
    painter.drawRoundedRect(QRectF(13.5, 13.5, 13, 13), 2, 2);
  } else {
    const QPointF triangle[3] = {QPointF(16, 12), QPointF(16, 28), QPointF(29, 20)};
    painter.drawPolygon(triangle, 3);
  }
  return QIcon(pixmap);
}

// Plain text only; read-only unless editable.
QTextEdit* makePane(const QString& objectName, bool editable) {
  auto* pane = new QTextEdit;
  pane->setObjectName(objectName);
  pane->setReadOnly(!editable);
  pane->setAcceptRichText(false);
  pane->setFont(monoFont());
  return pane;
}

void scrollToEnd(QTextEdit* view) { view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum()); }

// Uses its own cursor at the document end, so the user's caret and selection don't move. The
// pane's font is set in the format so the inserted text keeps it.
void appendColoured(QTextEdit* view, const QString& text, const QColor& colour) {
  QTextCursor cursor(view->document());
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(colour);
  format.setFont(view->font());
  cursor.insertText(text, format);
  scrollToEnd(view);
}

}  // namespace

// ---- message pane -------------------------------------------------------------------------

DraggableTextView::DraggableTextView(QWidget* parent) : QTextEdit(parent) {
  // Rich text is off, so pasted formatted text arrives as plain text.
  setAcceptDrops(true);
  setAcceptRichText(false);
}

// Drawn by paintEvent while the pane is empty.
QString DraggableTextView::placeHolderTitleString() {
  return QString::fromUtf8(
      "Enter messages in any convenient format, for example:\n\nF0 7E 7F 06 01 F7\n\nf0 7e 7f 06 01 f7\n\nor\n\n"
      "f07e7f0601f7\n\nAlso you can drag and drop .syx file into the output text view.\n\nTo send a message or a "
      "sequence of messages press \"start\" button.\n\nIf there is a need to wait for response before sending next "
      "message, then select \u201cWait response\u201d checkbox.\nIf there is a need to wait for a certain amount of "
      "time before sending the next message, then select \u201cDelay\u201d checkbox.");
}

// Painted after the base class, over the empty viewport, inset 20 px on each side and 12 px top
// and bottom.
void DraggableTextView::paintEvent(QPaintEvent* event) {
  QTextEdit::paintEvent(event);
  if (!document()->isEmpty()) return;
  QPainter painter(viewport());
  QFont font = QApplication::font();  // the system font, not the pane's
  font.setPointSizeF(12);
  painter.setFont(font);
  painter.setPen(QColor(Qt::gray));
  painter.drawText(viewport()->rect().adjusted(20, 12, -20, -12), Qt::TextWordWrap, placeHolderTitleString());
}

// Asks the viewport to repaint when focus arrives, so the placeholder from paintEvent is redrawn.
void DraggableTextView::focusInEvent(QFocusEvent* event) {
  QTextEdit::focusInEvent(event);
  viewport()->update();
}

// Accepting URLs lets dropped files reach insertFromMimeData.
bool DraggableTextView::canInsertFromMimeData(const QMimeData* source) const {
  return source->hasUrls() || QTextEdit::canInsertFromMimeData(source);
}

// Dropped URLs are never inserted as text; only the files' converted contents are added.
void DraggableTextView::insertFromMimeData(const QMimeData* source) {
  if (source->hasUrls()) {
    dropFiles(source->urls());
    return;
  }
  QTextEdit::insertFromMimeData(source);
}

// Only existing files whose suffix is exactly "syx" are taken, so "SYX" is skipped. Each is
// converted by fileToMidiString and appended at the end, starting on a new line when the text so
// far lacks one. For example, "F0 7E" followed by a file gives "F0 7E\n" and then the file's text.
// The text is read again for each file, so several files each start on their own line. Returns
// true even when no file was added.
bool DraggableTextView::dropFiles(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    const QFileInfo file(url.toLocalFile());
    if (!file.isFile() || file.suffix() != QLatin1String("syx")) continue;
    QString text = toPlainText();
    QString added = EngineeringViewModelWrapper::fileToMidiString(file.filePath());
    if (!text.isEmpty() && !text.endsWith('\n')) added.prepend('\n');
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(added);
  }
  scrollToEnd(this);
  return true;
}

// ---- the view -----------------------------------------------------------------------------

EngineeringView::EngineeringView(EngineeringViewModelWrapper* viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel ? viewModel : new EngineeringViewModelWrapper(this)) {
  // Without a view model, the view makes its own wrapper, parented to the view so that it goes
  // with it.
  setObjectName("EngineeringView");
  build();

  // Reports come from the model's threads; queued connections bring them
  // here in the order they were made.
  connect(viewModel_, &EngineeringViewModelWrapper::portListUpdated, this, &EngineeringView::reloadPorts,
          Qt::QueuedConnection);
  connect(viewModel_, &EngineeringViewModelWrapper::inputTextAdded, this,
          [this](const QString& text) { append(inputTextBox, text); }, Qt::QueuedConnection);
  connect(viewModel_, &EngineeringViewModelWrapper::systemOutput, this,
          [this](const QString& text, int kind) { appendLog(outputStateTextBox, text, kind); }, Qt::QueuedConnection);
  connect(viewModel_, &EngineeringViewModelWrapper::systemInput, this,
          [this](const QString& text, int kind) { appendLog(inputStateTextBox, text, kind); }, Qt::QueuedConnection);
  // The connections are made before start, so reports emitted from then on are queued here;
  // reloadPorts then fills the lists with what the model already knows.
  viewModel_->start();
  reloadPorts();
}

EngineeringView::~EngineeringView() = default;

void EngineeringView::build() {
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#EngineeringView { background-color: %1; }"
                               " QTextEdit { background-color: #16171a; color: rgba(255,255,255,0.8);"
                               " border: 1px solid %2; border-radius: 4px; }"
                               " QLabel, QCheckBox { color: %3; }")
                    .arg(UpdaterStyle::cssColor(ColorSet::DefaultBackground()),
                         UpdaterStyle::cssColor(ColorSet::BorderColor()),
                         UpdaterStyle::cssColor(ColorSet::SecondaryText())));

  inPorts = new QComboBox;
  inPorts->setObjectName("inPorts");
  inPorts->setProperty("tag", 1);
  outPorts = new QComboBox;
  outPorts->setObjectName("outPorts");
  outPorts->setProperty("tag", 2);
  for (QComboBox* box : {inPorts, outPorts}) {
    box->setMinimumWidth(240);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  }
  // Row 0 is "none" and the model's port i is row i+1. The row number is passed on unchanged, and
  // -1, from an emptied list, is ignored.
  connect(inPorts, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) viewModel_->selectInPort(index);
  });
  connect(outPorts, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) viewModel_->selectOutPort(index);
  });

  inputTextBox = makePane("inputTextBox", false);
  outputTextBox = new DraggableTextView;
  outputTextBox->setObjectName("outputTextBox");
  outputTextBox->setFont(monoFont());
  inputStateTextBox = makePane("inputStateTextBox", false);
  outputStateTextBox = makePane("outputStateTextBox", false);
  // Only the two message panes get the 14 px margin and justified text; the log panes keep the
  // defaults.
  for (QTextEdit* pane : {inputTextBox, static_cast<QTextEdit*>(outputTextBox)}) {
    pane->document()->setDocumentMargin(14);
    pane->document()->setDefaultTextOption(QTextOption(Qt::AlignJustify));
  }

  inCleanButton = new QPushButton(QStringLiteral("Clear"));
  inCleanButton->setObjectName("inCleanButton");
  outCleanButton = new QPushButton(QStringLiteral("Clear"));
  outCleanButton->setObjectName("outCleanButton");
  sendButton = new QPushButton;
  sendButton->setObjectName("sendButton");
  sendButton->setIconSize(QSize(20, 20));
  setSendButton(false);
  waitResponseCheckbox = new QCheckBox(QStringLiteral("Wait response"));
  waitResponseCheckbox->setObjectName("waitResponseCheckbox");
  delayCheckbox = new QCheckBox(QStringLiteral("Delay"));
  delayCheckbox->setObjectName("delayCheckbox");
  delayTimeoutTextView = new QSpinBox;
  delayTimeoutTextView->setObjectName("delayTimeoutTextView");
  // The delay is 0 to 60000 ms, 100 ms by default.
  delayTimeoutTextView->setRange(0, 60000);
  delayTimeoutTextView->setValue(100);
  delayTimeoutTextView->setSuffix(QStringLiteral(" ms"));
  progressIndicator = new QProgressBar;
  progressIndicator->setObjectName("progressIndicator");
  // A range of 0 to 1000 takes the fraction times 1000, so a progress of 0.347 shows as 347.
  progressIndicator->setRange(0, 1000);
  progressIndicator->setTextVisible(false);
  progressIndicator->setMaximumHeight(8);
  // Hidden until the first progress report of a send.
  progressIndicator->hide();

  connect(inCleanButton, &QPushButton::clicked, this, &EngineeringView::clearInputButtonPressed);
  connect(outCleanButton, &QPushButton::clicked, this, &EngineeringView::clearOutputButtonPressed);
  connect(sendButton, &QPushButton::clicked, this, &EngineeringView::sendButtonPressed);

  // Left: what is sent; right: what is received.
  auto* sendSide = new QVBoxLayout;
  auto* outHeader = new QHBoxLayout;
  outHeader->addWidget(new QLabel(QStringLiteral("Output")));
  outHeader->addWidget(outPorts, 1);
  outHeader->addWidget(outCleanButton);
  sendSide->addLayout(outHeader);
  auto* outSplit = new QSplitter(Qt::Vertical);
  outSplit->addWidget(outputTextBox);
  outSplit->addWidget(outputStateTextBox);
  outSplit->setStretchFactor(0, 3);
  outSplit->setStretchFactor(1, 1);
  sendSide->addWidget(outSplit, 1);
  auto* controls = new QHBoxLayout;
  controls->addWidget(waitResponseCheckbox);
  controls->addWidget(delayCheckbox);
  controls->addWidget(delayTimeoutTextView);
  controls->addStretch();
  controls->addWidget(sendButton);
  sendSide->addLayout(controls);
  sendSide->addWidget(progressIndicator);

  auto* receiveSide = new QVBoxLayout;
  auto* inHeader = new QHBoxLayout;
  inHeader->addWidget(new QLabel(QStringLiteral("Input")));
  inHeader->addWidget(inPorts, 1);
  inHeader->addWidget(inCleanButton);
  receiveSide->addLayout(inHeader);
  auto* inSplit = new QSplitter(Qt::Vertical);
  inSplit->addWidget(inputTextBox);
  inSplit->addWidget(inputStateTextBox);
  inSplit->setStretchFactor(0, 3);
  inSplit->setStretchFactor(1, 1);
  receiveSide->addWidget(inSplit, 1);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(12, 12, 12, 12);
  columns->setSpacing(12);
  columns->addLayout(sendSide, 1);
  columns->addLayout(receiveSide, 1);
}

// Kind 0 is white, 1 green, 2 red; any other kind, such as -1 or 3, is white.
QColor EngineeringView::logColor(int kind) {
  static const QColor colours[] = {QColor(Qt::white), QColor(Qt::green), QColor(Qt::red)};
  return kind >= 0 && kind < 3 ? colours[kind] : colours[0];
}

// White at 80% opacity, matching the panes' text colour in the style sheet.
void EngineeringView::append(QTextEdit* view, const QString& text) {
  QColor colour(Qt::white);
  colour.setAlphaF(0.8f);
  appendColoured(view, text, colour);
}

void EngineeringView::appendLog(QTextEdit* view, const QString& text, int kind) {
  appendColoured(view, text, logColor(kind));
}

// The trace counts the "none" row too: two ports print "in ports 3". The selections are restored
// from the model while the signals are still blocked.
void EngineeringView::reloadPorts() {
  // Rebuilt without telling the model: choosing the current selection again
  // must not reopen a port.
  const QSignalBlocker blockIn(inPorts);
  const QSignalBlocker blockOut(outPorts);
  const struct {
    QComboBox* box;
    int count;
    bool input;
  } lists[] = {{inPorts, viewModel_->inPortCount(), true}, {outPorts, viewModel_->outPortCount(), false}};
  for (const auto& list : lists) {
    Trace::print("%s%d\n", list.input ? "in ports " : "out ports ", list.count + 1);
    list.box->clear();
    list.box->addItem(QStringLiteral("none"));
    for (int i = 0; i < list.count; ++i) {
      list.box->addItem(list.input ? viewModel_->inPortName(i) : viewModel_->outPortName(i));
    }
  }
  inPorts->setCurrentIndex(viewModel_->selectedInPort());
  outPorts->setCurrentIndex(viewModel_->selectedOutPort());
}

void EngineeringView::clearInputButtonPressed() {
  inputTextBox->clear();
  inputStateTextBox->clear();
}

void EngineeringView::clearOutputButtonPressed() {
  outputTextBox->clear();
  outputStateTextBox->clear();
}

void EngineeringView::sendButtonPressed() {
  if (isSendingInProgress) {
    cancel();
  } else {
    send();
  }
}

// Appends the fixed message on a line of its own, with the same newline rule as dropped files. The
// viewport is repainted so the placeholder goes away.
void EngineeringView::addIdentityRequest() {
  const QString text = outputTextBox->toPlainText();
  QString line = QStringLiteral("F0 7E 7F 06 01 F7\n");
  if (!text.isEmpty() && !text.endsWith('\n')) line.prepend('\n');
  QTextCursor cursor(outputTextBox->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(line);
  outputTextBox->viewport()->update();
  scrollToEnd(outputTextBox);
}

// Re-enabled each time, whichever way the button now points.
void EngineeringView::setSendButton(bool sending) {
  sendButton->setText(sending ? QStringLiteral("Cancel") : QStringLiteral("Send"));
  sendButton->setIcon(symbol(sending, sending ? QColor(Qt::red) : QColor(Qt::green)));
  sendButton->setEnabled(true);
}

// The controls that could change what is sent are locked first. The options are then handed to the
// model before send. A trailing newline ends the last line of the text.
void EngineeringView::send() {
  isSendingInProgress = true;
  outCleanButton->setEnabled(false);
  outPorts->setEnabled(false);
  outputTextBox->setReadOnly(true);
  inPorts->setEnabled(false);
  viewModel_->setSendType(waitResponseCheckbox->isChecked());
  viewModel_->setDelayTime(delayCheckbox->isChecked(), delayTimeoutTextView->value());
  const QString text = outputTextBox->toPlainText() + "\n";
  setSendButton(true);
  QPointer<EngineeringView> self(this);
  viewModel_->send(text, [self](bool done, float progress) {
    // On the model's send thread: the view is touched on its own.
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, done, progress] {
          if (!self) return;
          // The bar is shown while sending and hidden once done is reported; sendFinished then
          // unlocks the controls.
          self->progressIndicator->setVisible(!done);
          self->progressIndicator->setValue(static_cast<int>(progress * 1000));
          if (done) self->sendFinished();
        },
        Qt::QueuedConnection);
  });
}

// Undoes each lock that send() set, in the same widgets.
void EngineeringView::sendFinished() {
  isSendingInProgress = false;
  setSendButton(false);
  outCleanButton->setEnabled(true);
  outPorts->setEnabled(true);
  outputTextBox->setReadOnly(false);
  inPorts->setEnabled(true);
}

// Only asks the model to cancel. The view stays in its sending state until the callback reports
// done.
void EngineeringView::cancel() {
  if (isSendingInProgress) viewModel_->cancel();
}
