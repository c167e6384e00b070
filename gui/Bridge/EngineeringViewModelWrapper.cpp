/*
 * Adapts the console model to Qt. The normal constructor owns a model; the NoModel constructor
 * leaves it null. Without a model, every query returns an empty string or 0, every command does
 * nothing, and send reports completion at once. start() connects each model callback to a matching
 * signal and only then starts the model, so the signals fire on the model's threads. The
 * destructor drops the model while the wrapper is still whole.
 */
#include "Bridge/EngineeringViewModelWrapper.h"

#include "Bridge/StringConverter.h"
#include "viewmodel/EngineeringViewModel.h"

EngineeringViewModelWrapper::EngineeringViewModelWrapper(QObject* parent)
    : QObject(parent), model_(std::make_unique<EngineeringViewModel>()) {}

EngineeringViewModelWrapper::EngineeringViewModelWrapper(NoModel, QObject* parent) : QObject(parent) {}

EngineeringViewModelWrapper::~EngineeringViewModelWrapper() {
  // The model's threads end before the wrapper they report to.
  model_.reset();
}

void EngineeringViewModelWrapper::start() {
  // Without a model nothing is registered, so none of the four signals is ever emitted.
  if (!model_) return;
  // The lambdas capture the raw this pointer. That holds because the wrapper owns the model and
  // destroys it first, in the destructor.
  model_->registerInputTextCallback(
      [this](std::string text) { emit inputTextAdded(StringConverter::fromCPPString(text)); });
  model_->registerPortListCallback([this] { emit portListUpdated(); });
  model_->registerSystemOutputCallback(
      [this](std::string text, int kind) { emit systemOutput(StringConverter::fromCPPString(text), kind); });
  model_->registerSystemInputTextCallback(
      [this](std::string text, int kind) { emit systemInput(StringConverter::fromCPPString(text), kind); });
  // All callbacks are in place before the model starts.
  model_->start();
}

QString EngineeringViewModelWrapper::inPortName(int index) const {
  // The index goes to the model unchecked. Without a model, every index gives an empty name.
  return model_ ? StringConverter::fromCPPString(model_->getInPort(index)) : QString();
}

QString EngineeringViewModelWrapper::outPortName(int index) const {
  return model_ ? StringConverter::fromCPPString(model_->getOutPort(index)) : QString();
}

// The counts fall back to 0, and so do the selections, which the header defines as none.
int EngineeringViewModelWrapper::inPortCount() const { return model_ ? model_->getInPortCount() : 0; }
int EngineeringViewModelWrapper::outPortCount() const { return model_ ? model_->getOutPortCount() : 0; }
int EngineeringViewModelWrapper::selectedInPort() const { return model_ ? model_->getSelectedInput() : 0; }
int EngineeringViewModelWrapper::selectedOutPort() const { return model_ ? model_->getSelectedOutput() : 0; }

void EngineeringViewModelWrapper::selectInPort(int index) {
  if (model_) model_->selectInPort(index);
}

void EngineeringViewModelWrapper::selectOutPort(int index) {
  if (model_) model_->selectOutPort(index);
}

void EngineeringViewModelWrapper::setSendType(bool waitForResponse) {
  if (model_) model_->setSendType(waitForResponse);
}

void EngineeringViewModelWrapper::setDelayTime(bool enabled, int milliseconds) {
  if (model_) model_->setDelayTime(enabled, milliseconds);
}

void EngineeringViewModelWrapper::send(const QString& text, SendCallback callback) {
  if (!model_) {
    // Without a model the callback hears at once, on the caller's thread, that the send is done
    // with progress 1.0.
    if (callback) callback(true, 1.0f);
    return;
  }
  // The callback is copied into the lambda, and an empty one is tested on every report, so the
  // model can report without checking it.
  model_->send(StringConverter::fromQString(text), [callback](bool done, float progress) {
    if (callback) callback(done, progress);
  });
}

void EngineeringViewModelWrapper::cancel() {
  if (model_) model_->cancel();
}

// This is static and needs neither an instance nor a model.
QString EngineeringViewModelWrapper::fileToMidiString(const QString& path) {
  return StringConverter::fromCPPString(EngineeringViewModel::fileToMidiString(StringConverter::fromQString(path)));
}
