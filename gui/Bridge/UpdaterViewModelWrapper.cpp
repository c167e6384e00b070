/*
 * Bridges the core view model to the Qt updater views. Model callbacks arrive on the model's
 * threads and reach the wrapper only through a shared lifeline: a mutex plus a wrapper pointer
 * that the destructor clears. Each callback becomes a signal. The device list is also kept as a
 * copy under devicesLock_, which deviceCount, getDevice and devices read. Queries forward to the
 * model, or return fixed placeholders when there is none. Static helpers map states to screens and
 * core refusal reasons to plain messages, and filter picked paths down to usable firmware files.
 */
#include "Bridge/UpdaterViewModelWrapper.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <cmath>

#include "Bridge/StringConverter.h"
#include "viewmodel/CoreViewModel.h"
#include "discovery/DeviceInfo.h"
#include "discovery/DeviceScanner.h"
#include "support/Trace.h"

// This constructor makes no model and no lifeline. Because lifeline_ stays null, the destructor
// skips its lock. Registering the metatype lets UpdaterDeviceWrapper travel through queued signal
// connections.
UpdaterViewModelWrapper::UpdaterViewModelWrapper(QObject* parent) : QObject(parent) {
  qRegisterMetaType<UpdaterDeviceWrapper>();
}

// model.get() is read for the delegated constructor, which registers the callbacks, before the
// body moves ownership in. So model_ and owned_ hold the same object.
UpdaterViewModelWrapper::UpdaterViewModelWrapper(std::unique_ptr<Updater::CoreViewModel> model, QObject* parent)
    : UpdaterViewModelWrapper(model.get(), parent) {
  owned_ = std::move(model);
}

UpdaterViewModelWrapper::UpdaterViewModelWrapper(Updater::CoreViewModel* model, QObject* parent)
    : QObject(parent), model_(model), lifeline_(std::make_shared<Lifeline>()) {
  qRegisterMetaType<UpdaterDeviceWrapper>();
  // A null model leaves the lifeline pointing at no wrapper and registers no callbacks, so every
  // accessor takes its fallback.
  if (!model_) return;
  lifeline_->wrapper = this;
  // The model's threads may be in a callback while the wrapper goes: each
  // callback reaches the wrapper only through the lifeline, which the
  // destructor cuts under its lock before an owned model is destroyed.
  const auto life = lifeline_;
  // Only the rows are used; the second vector is ignored.
  model_->registerListCallback(
      [life](std::vector<Updater::UpdaterDevice> rows, std::vector<std::shared_ptr<Updater::DeviceInfo>>) {
        std::lock_guard<std::mutex> lock(life->mutex);
        if (life->wrapper) life->wrapper->onList(rows);
      });
  model_->registerModelCallback([life](std::shared_ptr<Updater::DeviceInfo> device) {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->wrapper) life->wrapper->onModel(device);
  });
  model_->registerStateCallback([life](Updater::ViewState state) {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->wrapper) life->wrapper->onState(static_cast<int>(state));
  });
  model_->registerUpdateCallback([life](std::string text, float progress) {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->wrapper) life->wrapper->onUpdate(text, progress);
  });
  model_->registerDfuUpdateCallback([life](float progress) {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->wrapper) life->wrapper->onDfuUpdate(progress);
  });
}

// The lifeline is cut under its mutex first. A callback already inside waits until it finishes,
// and any later one finds null. Only after that is an owned model destroyed.
UpdaterViewModelWrapper::~UpdaterViewModelWrapper() {
  if (lifeline_) {
    std::lock_guard<std::mutex> lock(lifeline_->mutex);
    lifeline_->wrapper = nullptr;
  }
  model_ = nullptr;
  owned_.reset();
}

void UpdaterViewModelWrapper::onList(const std::vector<Updater::UpdaterDevice>& rows) {
  // The copy is replaced before the signal, so a handler that reads devices() sees the new list.
  fillDevices(rows);
  emit deviceListUpdated();
}

void UpdaterViewModelWrapper::onModel(const std::shared_ptr<Updater::DeviceInfo>& device) {
  // A null device report is dropped without a signal.
  if (!device) return;
  emit deviceDataUpdated(UpdaterDeviceWrapper::makeWithRow(Mappers::updaterDevice(*device)));
}

void UpdaterViewModelWrapper::onState(int state) { emit viewStateUpdated(state); }

void UpdaterViewModelWrapper::onUpdate(const std::string& text, float progress) {
  emit loadProcessUpdated(wholePercent(StringConverter::fromCPPString(text)), progress);
}

// Only the last space-separated word before a trailing % is rounded down. "Loading 42.7%" has size
// 13 and its space at 7, so mid(8, 4) is "42.7", which becomes "Loading 42%". Text with no
// trailing %, no space, or a non-numeric or non-finite value comes back unchanged.
QString UpdaterViewModelWrapper::wholePercent(const QString& text) {
  if (!text.endsWith('%')) return text;
  const qsizetype space = text.lastIndexOf(' ');
  if (space < 0) return text;
  bool ok = false;
  const double value = text.mid(space + 1, text.size() - space - 2).toDouble(&ok);
  if (!ok || !std::isfinite(value)) return text;
  return text.left(space + 1) + QString::number(static_cast<long long>(std::floor(value))) + '%';
}

// Tests run in order and the first match wins. All tests but one are prefix tests (rfind at
// position 0); "index refused: " is searched for anywhere. An empty reason gives an empty string,
// which callers treat as no refusal. Unknown reasons fall through to the generic sentence, which
// quotes the reason raw.
QString UpdaterViewModelWrapper::musicianReason(const std::string& reason) {
  const auto startsWith = [&reason](const char* start) { return reason.rfind(start, 0) == 0; };
  if (reason.empty()) return {};
  if (startsWith("another update is running"))
    return QStringLiteral("Another update is running. Wait until it has finished.");
  if (startsWith("no pedal is selected")) return QStringLiteral("Connect a pedal and choose it in the list of pedals.");
  if (startsWith("other pedals are connected"))
    return QStringLiteral("Disconnect the other pedals connected through 5-pin DIN MIDI, then try again.");
  if (startsWith("the pedal is connected through a MIDI interface"))
    return QStringLiteral("Connect this pedal directly with its USB cable to update it.");
  if (startsWith("the repository has not answered yet"))
    return QStringLiteral("Looking for the latest firmware on the firmware server...");
  if (startsWith("the repository cannot be reached"))
    return QStringLiteral("The firmware server cannot be reached. Check your internet connection.");
  // An index the updater refused: the firmware is there but not to be
  // trusted, which is not the same as none.
  if (const size_t refused = reason.find("index refused: "); refused != std::string::npos) {
    // The substring starts at the marker, so the three keyword checks see only the marker and what
    // follows it. Any other refusal gets the general signature message.
    const std::string why = reason.substr(refused);
    if (why.find("is not signed") != std::string::npos)
      return QStringLiteral("The firmware on the server is not signed by Velorin, so it is not installed. "
                            "Preferences can allow unsigned firmware for a server you run yourself.");
    if (why.find("expired") != std::string::npos)
      return QStringLiteral("The firmware list on the server has expired, so it is not installed. "
                            "Try again later.");
    if (why.find("older index") != std::string::npos)
      return QStringLiteral("The firmware server offers an older firmware list than before, so nothing "
                            "is installed from it.");
    return QStringLiteral("The firmware on the server does not carry a valid Velorin signature, so it "
                          "is not installed.");
  }
  if (startsWith("the repository has no firmware"))
    return QStringLiteral("The firmware server has no firmware for this pedal yet.");
  if (startsWith("the latest version's files are not all present"))
    return QStringLiteral("The firmware could not be downloaded completely. Check your internet connection "
                          "and try again later.");
  return QStringLiteral("The update cannot start: %1.").arg(StringConverter::fromCPPString(reason));
}

// Any state not listed, including unknown values, maps to Searching.
UpdaterScreen UpdaterViewModelWrapper::screenFor(int state) {
  switch (state) {
    case Updater::DeviceInfoState: return UpdaterScreen::Pedal;
    case Updater::UpdateProcessState: return UpdaterScreen::Updating;
    case Updater::UpdateResultOk: return UpdaterScreen::Updated;
    case Updater::UpdateResultFailed: return UpdaterScreen::Failed;
    case Updater::DFUUpdateState: return UpdaterScreen::Downloading;
    case Updater::ReconnectState: return UpdaterScreen::PowerCycle;
    case Updater::ErrorState: return UpdaterScreen::PedalLost;
    default: return UpdaterScreen::Searching;
  }
}

// A refusal wins first. After that, isUpdateAvailable must exceed 1: both 0 and 1 keep the button
// disabled with the waiting text. Without a model the refusal is empty and the value is 0, so the
// waiting text shows.
UpdaterAction UpdaterViewModelWrapper::installAction() const {
  UpdaterAction action;
  action.whyNot = updateRefusal();
  if (!action.whyNot.isEmpty()) return action;
  // Until the repository has answered for the selected pedal.
  if (isUpdateAvailable() <= 1) {
    action.whyNot = musicianReason("the repository has not answered yet");
    return action;
  }
  action.canPress = true;
  return action;
}

// Only these two codes count as tall.
bool UpdaterViewModelWrapper::isTallPicture(uint16_t code) { return code == 0x1501 || code == 0x1502; }

QString UpdaterViewModelWrapper::firmwareFileFilter() { return QStringLiteral("Firmware files (*.dfu *.syx)"); }

// The suffix test is case-sensitive, so "a.SYX" is dropped without a trace. A path that does not
// exist has an empty canonicalFilePath and is traced and skipped. Kept paths stay in input order,
// resolved but not deduplicated.
QStringList UpdaterViewModelWrapper::usableFirmwareFiles(const QStringList& chosen) {
  QStringList paths;
  for (const QString& path : chosen) {
    const QFileInfo info(path);
    if (info.isDir()) continue;
    const QString extension = info.suffix();
    if (extension != QLatin1String("dfu") && extension != QLatin1String("syx")) continue;
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty()) {
      Trace::print("Cannot use %s: no such file\n", path.toUtf8().constData());
      continue;
    }
    paths.append(canonical);
  }
  return paths;
}

QString UpdaterViewModelWrapper::updateRefusal() const {
  // Without a model there is never a refusal.
  return model_ ? musicianReason(model_->updateRefusal()) : QString();
}

void UpdaterViewModelWrapper::onDfuUpdate(float progress) {
  // A value of exactly -1.0 produces no signal; every other value is forwarded.
  if (progress == -1.0f) return;
  emit loadProcessUpdated(dfuProgressText(progress), progress);
}

QString UpdaterViewModelWrapper::dfuProgressText(float progress) {
  // The value is truncated, not rounded: 0.456 becomes 45.6, then "Firmware loading 45%".
  return QStringLiteral("Firmware loading %1%").arg(static_cast<int>(std::trunc(progress * 100.0f)));
}

// The new list is built outside the lock, so devicesLock_ is held only for the move in setDevices.
void UpdaterViewModelWrapper::fillDevices(const std::vector<Updater::UpdaterDevice>& rows) {
  QList<UpdaterDeviceWrapper> filled;
  filled.reserve(static_cast<qsizetype>(rows.size()));
  for (const Updater::UpdaterDevice& row : rows) filled.append(UpdaterDeviceWrapper::makeWithRow(row));
  setDevices(std::move(filled));
}

void UpdaterViewModelWrapper::setDevices(QList<UpdaterDeviceWrapper> devices) {
  QMutexLocker lock(&devicesLock_);
  devices_ = std::move(devices);
}

int UpdaterViewModelWrapper::deviceCount() const {
  QMutexLocker lock(&devicesLock_);
  return static_cast<int>(devices_.size());
}

UpdaterDeviceWrapper UpdaterViewModelWrapper::getDevice(int index) const {
  QMutexLocker lock(&devicesLock_);
  // An out-of-range index returns a default wrapper: empty name, fidpid 0, both flags false.
  if (index < 0 || index >= devices_.size()) return {};
  return devices_.at(index);
}

QList<UpdaterDeviceWrapper> UpdaterViewModelWrapper::devices() const {
  QMutexLocker lock(&devicesLock_);
  // This returns a copy, so callers can iterate after the lock is released.
  return devices_;
}

// The fallbacks without a model are 0 here, "Not connected", "..." for both versions, and 0xFFFF
// as the device type.
int UpdaterViewModelWrapper::getState() const { return model_ ? static_cast<int>(model_->getState()) : 0; }

QString UpdaterViewModelWrapper::getName() const {
  return model_ ? StringConverter::fromCPPString(model_->getName()) : QStringLiteral("Not connected");
}

QString UpdaterViewModelWrapper::getDeviceVersion() const {
  return model_ ? StringConverter::fromCPPString(model_->getDeviceVersion()) : QStringLiteral("...");
}

QString UpdaterViewModelWrapper::getLatestVersion() const {
  return model_ ? StringConverter::fromCPPString(model_->getLatestVersion()) : QStringLiteral("...");
}

uint16_t UpdaterViewModelWrapper::getDeviceType() const { return model_ ? model_->getDeviceType() : 0xFFFF; }

int UpdaterViewModelWrapper::isUpdateAvailable() const { return model_ ? model_->isUpdateAvailable() : 0; }

bool UpdaterViewModelWrapper::isLocalUpdateAvailable() const {
  return model_ && model_->isLocalUpdateAvailable();
}

bool UpdaterViewModelWrapper::isRightPanelAvailable() const { return model_ && model_->isRightPanelAvailable(); }

bool UpdaterViewModelWrapper::isDeviceChained(int index) const {
  return model_ && model_->isDeviceChained(index);
}

bool UpdaterViewModelWrapper::isConnectionUnsupported(int index) const {
  return model_ && model_->isConnectionUnsupported(index);
}

void UpdaterViewModelWrapper::cancelUpdate() {
  if (model_) model_->cancelUpdate();
}

void UpdaterViewModelWrapper::reinstall() {
  if (model_) model_->reinstall();
}

void UpdaterViewModelWrapper::viewLoaded() {
  if (model_) model_->viewBecameVisible();
}

void UpdaterViewModelWrapper::selectDevice(int index) {
  if (model_) model_->connectToDevice(index);
}

void UpdaterViewModelWrapper::close() {
  if (model_) model_->close();
}

void UpdaterViewModelWrapper::reopen() {
  if (model_) model_->reopen();
}

void UpdaterViewModelWrapper::performUpdateToLatestVersion() {
  // Availability is checked again here, so a stale button press with nothing available does
  // nothing.
  if (model_ && model_->isUpdateAvailable() != 0) model_->performUpdateToLatestVersion();
}

bool UpdaterViewModelWrapper::isCompatible(const QStringList& paths) const {
  // Without a model, every selection counts as compatible.
  if (!model_) return true;
  return model_->isCompatibleToCurrentDevice(StringConverter::fromQStringList(paths));
}

void UpdaterViewModelWrapper::performUpdate(const QStringList& paths) {
  if (model_) model_->performUpdateToFile(StringConverter::fromQStringList(paths));
}

// The static setup outlives every model that points at it and is shared by every wrapper made
// here. isStandalone is set again on each call.
UpdaterViewModelWrapper* UpdaterMainViewModel::getUpdaterViewModel(QObject* parent) {
  // The model keeps a pointer to its setup for its whole life.
  static Updater::UpdaterSetup setup;
  setup.isStandalone = true;
  return new UpdaterViewModelWrapper(std::make_unique<Updater::CoreViewModel>(&setup), parent);
}

// The model is built from the serial number. The returned wrapper owns it, and Qt deletes the
// wrapper with its parent when one is given.
UpdaterViewModelWrapper* UpdaterMainViewModel::getEmbeddedViewModel(const std::string& esn, QObject* parent) {
  return new UpdaterViewModelWrapper(std::make_unique<Updater::CoreViewModel>(esn), parent);
}
