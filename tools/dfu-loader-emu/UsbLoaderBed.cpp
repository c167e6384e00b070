/*
 * Runs a umockdev testbed on a thread of its own, with a private GLib main context. The emulated
 * device's usbdevfs ioctls are answered there, and control transfers are passed to a DfuLoader.
 * The loader is shared under a mutex with other threads, which reach it through with(). plug(),
 * unplug() and plugged() go through invoke(), which runs work on the bed's thread and waits for
 * it. Re-enumerations the loader asks for become timeout sources on the same context. Each one
 * removes the device node and adds a new one.
 */
#include "UsbLoaderBed.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <list>
#include <map>

namespace DfuEmu {
namespace {

constexpr int kBus = 1;
// The "P:" line takes this path without its leading "/sys", as "/devices/velorin-usb1/1-1".
constexpr const char* kSysPath = "/sys/devices/velorin-usb1/1-1";

// Two lowercase hex digits per byte, for the binary "H:" attribute: {0x12, 0xAB} gives "12ab".
std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

struct UsbLoaderBed::Impl {
  explicit Impl(LoaderConfig config) : loader(std::move(config)), start(std::chrono::steady_clock::now()) {}

  DfuLoader loader;                      // guarded by mutex
  std::mutex mutex;
  std::function<void()> sessionEnd;      // guarded by mutex
  // Origin of now(), so every Millis handed to the loader counts from the bed's construction.
  const std::chrono::steady_clock::time_point start;

  // Owned by the bed's thread.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  bool onBus = false;
  // addDevice increments the number before using it, so the first node is 002 and each
  // re-enumeration gets a new one; requests on an older node then get ENODEV.
  int devnum = 1;
  std::string devnode;
  // Each URB is completed at submission and waits here, in submission order, until a reap; the
  // list holds a reference to each.
  std::list<UMockdevIoctlData*> reapable;  // completed URBs not yet reaped
  // 0 when no re-enumeration is pending; a non-zero id stops a second one from being scheduled.
  guint reenumerateSource = 0;
  std::thread thread;

  Millis now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

  // Runs fn on the bed's thread and waits for it.
  void invoke(std::function<void()> fn) {
    // Call lives on the caller's stack; that is sound only because the caller blocks on the future
    // until the callback has finished with it.
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    } call{std::move(fn), {}};
    auto future = call.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->fn();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    future.wait();
  }

  // ---- on the bed's thread ----

  void addDevice() {
    // The number is bumped first, so the node name, BUSNUM/DEVNUM and the attributes all use the
    // new value.
    ++devnum;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBus, devnum);
    devnode = node;
    umockdev_testbed_attach_ioctl(testbed, node, handler, nullptr);
    std::vector<uint8_t> descriptors;
    uint16_t vendor, product;
    {
      // Descriptors and IDs are copied under the lock because other threads may be using the
      // loader.
      std::lock_guard<std::mutex> lock(mutex);
      descriptors = loader.descriptors();
      vendor = loader.vendor();
      product = loader.product();
    }
    // "N:" without contents makes the device node; "H:" is a binary attribute.
    char text[4096];
    // The sysfs record: path, device node, uevent properties, text attributes and the descriptor
    // bytes as hex.
    std::snprintf(text, sizeof text,
                  "P: %s\nN: bus/usb/%03d/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: DEVNAME=%s\nA: busnum=%d\\n\nA: devnum=%d\\n\n"
                  "A: speed=12\\n\nA: bConfigurationValue=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                  "H: descriptors=%s\n",
                  kSysPath + 4, kBus, devnum, kBus, devnum, node, kBus, devnum, vendor, product,
                  hexText(descriptors).c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text, &error)) {
      g_printerr("dfu-loader-emu: cannot add the device: %s\n", error ? error->message : "?");
      g_clear_error(&error);
      // On failure onBus stays false, so plugged() reports the device as absent.
      return;
    }
    onBus = true;
  }

  void removeDevice() {
    if (!onBus) return;
    // The remove uevent goes out before the device is dropped from the testbed; then the node's
    // handler is detached and unreaped URBs are released.
    umockdev_testbed_uevent(testbed, kSysPath, "remove");
    umockdev_testbed_remove_device(testbed, kSysPath);
    umockdev_testbed_detach_ioctl(testbed, devnode.c_str(), nullptr);
    for (UMockdevIoctlData* d : reapable) umockdev_ioctl_data_unref(d);
    reapable.clear();
    onBus = false;
  }

  // Reads the due time under the lock and arms a one-shot timer; a time already past gives 0, and
  // due at 1300 with now() at 1050 gives 250 ms.
  void scheduleReenumeration() {
    std::optional<Millis> at;
    {
      std::lock_guard<std::mutex> lock(mutex);
      at = loader.reenumerateAt();
    }
    if (!at || reenumerateSource) return;
    const Millis wait = std::max<Millis>(0, *at - now());
    // On the bed's own context, not GLib's global default one.
    GSource* source = g_timeout_source_new(static_cast<guint>(wait));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          // The id is cleared first, so a detach seen after this point can schedule again.
          self->reenumerateSource = 0;
          self->removeDevice();
          bool back;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->loader.reenumerate();
            // Mode::Gone means the device does not come back, so no node is added.
            back = self->loader.mode() != Mode::Gone;
          }
          if (back) self->addDevice();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The source is attached to the bed's own context, so it runs on this thread like the ioctl
    // handling.
    reenumerateSource = g_source_attach(source, context);
    g_source_unref(source);
  }

  void complete(UMockdevIoctlClient* client, int result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // Dispatches one ioctl from the program under test. Any request on a stale node, or while the
  // device is off the bus, gets ENODEV, except reaps; those are let through and find nothing once
  // removeDevice has emptied the queue.
  gboolean handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const bool current = onBus && devnode == umockdev_ioctl_client_get_devnode(client);
    if (!current && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
      complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_data_unref(d);
        complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        // The argument is a pointer to the interface number.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        const int iface = static_cast<int>(*reinterpret_cast<const unsigned int*>(d->data));
        umockdev_ioctl_data_unref(d);
        bool ok;
        bool ended = false;
        // The callback is copied under the lock and called only after the ioctl has completed and
        // the lock is released, so it may itself take the mutex, for example through with().
        std::function<void()> onEnd;
        {
          std::lock_guard<std::mutex> lock(mutex);
          ok = request == USBDEVFS_CLAIMINTERFACE ? loader.claim(iface) : loader.release(iface);
          if (loader.sessionEnded()) {
            ended = true;
            loader.clearSessionEnded();
            onEnd = sessionEnd;
          }
        }
        // A claim or release the loader refuses fails with EINVAL.
        complete(client, ok ? 0 : -1, ok ? 0 : EINVAL);
        if (ended && onEnd) onEnd();
        return TRUE;
      }
      case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
        const auto* s = reinterpret_cast<const usbdevfs_setinterface*>(d->data);
        bool ok;
        {
          std::lock_guard<std::mutex> lock(mutex);
          ok = loader.setInterface(static_cast<int>(s->interface), static_cast<int>(s->altsetting));
        }
        umockdev_ioctl_data_unref(d);
        complete(client, ok ? 0 : -1, ok ? 0 : EINVAL);
        return TRUE;
      }
      case USBDEVFS_DISCONNECT_CLAIM:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        // These are accepted and do nothing to the loader.
        complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RESET: {
        bool leaves;
        {
          std::lock_guard<std::mutex> lock(mutex);
          leaves = loader.reset(now());
        }
        complete(client, 0, 0);
        // The re-enumeration is scheduled only after the reset ioctl has been answered.
        if (leaves) scheduleReenumeration();
        return TRUE;
      }
      case USBDEVFS_SUBMITURB: return submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        // With nothing completed, the reap fails with EAGAIN.
        if (reapable.empty()) {
          complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* urb = reapable.front();
        reapable.pop_front();
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // Writes the URB's address into the caller's pointer, the way usbdevfs returns a reaped
        // URB.
        umockdev_ioctl_data_set_ptr(pointer, 0, urb);
        umockdev_ioctl_data_unref(pointer);
        // Drops the reference the queue held.
        umockdev_ioctl_data_unref(urb);
        complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB:
        // Every URB is completed when it is submitted: nothing is in flight.
        complete(client, -1, EINVAL);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // A control transfer: the URB's buffer holds the 8-byte setup packet, then
  // wLength data bytes (sent, or room for the answer).
  gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
      umockdev_ioctl_data_unref(urbData);
      complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(urb->buffer_length), nullptr);
    uint8_t* b = buffer->data;
    // The setup fields are read little-endian from the first eight bytes of the buffer.
    Setup setup{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[4] | b[5] << 8),
                static_cast<uint16_t>(b[6] | b[7] << 8)};
    const int room = urb->buffer_length - 8;
    ControlAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = loader.control(setup, b + 8, now());
    }
    if (answer.stall) {
      urb->status = -EPIPE;
      urb->actual_length = 0;
    } else if (setup.bmRequestType & 0x80) {
      const int n = std::min(room, static_cast<int>(answer.data.size()));
      std::memcpy(b + 8, answer.data.data(), static_cast<size_t>(n));
      urb->status = 0;
      urb->actual_length = n;
    } else {
      urb->status = 0;
      urb->actual_length = std::min<int>(room, setup.wLength);
    }
    umockdev_ioctl_data_unref(buffer);
    // urbData's reference passes to the queue and is released at reap or removal.
    reapable.push_back(urbData);
    complete(client, 0, 0);
    // Any control request may have been a detach that set a re-enumeration time, so the schedule
    // is checked after each one.
    scheduleReenumeration();
    return TRUE;
  }

  void run(std::promise<std::string>& ready, bool plugged) {
    // The context is made the thread default before the testbed and handler are created, and
    // popped only after they are released.
    g_main_context_push_thread_default(context);
    testbed = umockdev_testbed_new();
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl",
                     G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) -> gboolean {
                       return static_cast<Impl*>(self)->handle(client);
                     }),
                     this);
    if (plugged) addDevice();
    gchar* dir = umockdev_testbed_get_root_dir(testbed);
    // Hands the testbed's root directory to the constructor, which waits for it.
    ready.set_value(dir);
    g_free(dir);
    g_main_loop_run(loop);
    // A pending timer would still point at this Impl, so it is destroyed before the device and
    // testbed go away.
    if (reenumerateSource) {
      if (GSource* pending = g_main_context_find_source_by_id(context, reenumerateSource)) g_source_destroy(pending);
    }
    removeDevice();
    g_object_unref(handler);
    g_object_unref(testbed);
    g_main_context_pop_thread_default(context);
  }
};

// The context and loop exist before the thread starts. `ready` is a local, which is sound because
// run() touches it only to set the value, and dir.get() waits for that.
UsbLoaderBed::UsbLoaderBed(LoaderConfig config, bool plugged) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<std::string> ready;
  auto dir = ready.get_future();
  impl_->thread = std::thread([this, &ready, plugged] { impl_->run(ready, plugged); });
  root_ = dir.get();
}

UsbLoaderBed::~UsbLoaderBed() {
  // The quit runs on the bed's thread; the loop and context are released only after the thread has
  // finished with them.
  impl_->invoke([this] { g_main_loop_quit(impl_->loop); });
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void UsbLoaderBed::plug() {
  // Plugging a device that is already on the bus does nothing.
  impl_->invoke([this] {
    if (!impl_->onBus) impl_->addDevice();
  });
}

void UsbLoaderBed::unplug() {
  impl_->invoke([this] { impl_->removeDevice(); });
}

bool UsbLoaderBed::plugged() {
  bool on = false;
  // onBus belongs to the bed's thread, so it is read there.
  impl_->invoke([this, &on] { on = impl_->onBus; });
  return on;
}

// fn runs on the calling thread with the mutex held, so ioctl handling that needs the loader waits
// until fn returns.
void UsbLoaderBed::with(const std::function<void(DfuLoader&)>& fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  fn(impl_->loader);
}

void UsbLoaderBed::onSessionEnd(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaced under the same mutex that handle() holds when it copies the callback.
  impl_->sessionEnd = std::move(fn);
}

Millis UsbLoaderBed::now() const { return impl_->now(); }

}  // namespace DfuEmu
