#pragma once

#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include "Bridge/EngineeringViewModelWrapper.h"

class QCheckBox;
class QComboBox;
class QProgressBar;
class QPushButton;
class QSpinBox;

// The message pane: a text view that shows how to use it while it is empty
// and takes .syx files dropped on it.
class DraggableTextView : public QTextEdit {
  Q_OBJECT

 public:
  explicit DraggableTextView(QWidget* parent = nullptr);
  static QString placeHolderTitleString();
  // Adds the messages of each dropped file that exists and ends in .syx; true
  // when the drop was taken.
  bool dropFiles(const QList<QUrl>& urls);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

// The engineering console's screen: port choices, the message pane with its
// send button, the received messages, and a log pane for each direction.
class EngineeringView : public QWidget {
  Q_OBJECT

 public:
  // Makes its own model when given none.
  explicit EngineeringView(EngineeringViewModelWrapper* viewModel = nullptr, QWidget* parent = nullptr);
  ~EngineeringView() override;

  EngineeringViewModelWrapper* viewModel() const { return viewModel_; }
  // The colour of each log kind: 0 information, 1 success, 2 a problem.
  static QColor logColor(int kind);
  static void append(QTextEdit* view, const QString& text);
  static void appendLog(QTextEdit* view, const QString& text, int kind);

  QComboBox* inPorts = nullptr;
  QComboBox* outPorts = nullptr;
  QTextEdit* inputTextBox = nullptr;
  DraggableTextView* outputTextBox = nullptr;
  QTextEdit* inputStateTextBox = nullptr;
  QTextEdit* outputStateTextBox = nullptr;
  QPushButton* inCleanButton = nullptr;
  QPushButton* outCleanButton = nullptr;
  QPushButton* sendButton = nullptr;
  QCheckBox* waitResponseCheckbox = nullptr;
  QCheckBox* delayCheckbox = nullptr;
  QSpinBox* delayTimeoutTextView = nullptr;
  QProgressBar* progressIndicator = nullptr;
  bool isSendingInProgress = false;

 public slots:
  void clearInputButtonPressed();
  void clearOutputButtonPressed();
  void sendButtonPressed();
  void addIdentityRequest();
  void reloadPorts();

 private:
  void build();
  void send();
  void cancel();
  void sendFinished();
  void setSendButton(bool sending);

  QPointer<EngineeringViewModelWrapper> viewModel_;
};
