#include "Updater/JackClientGuard.h"

#if defined(VELORIN_HAVE_JACK)

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <mutex>

namespace {

// The libjack function that a definition below replaces.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Every client of the process, from jack_client_open to jack_client_close.
struct Tracked {
  bool parked = false;  // out of the graph until it registers a port
  bool lost = false;    // its server has gone away
  int ports = 0;        // registered and not unregistered since
};

struct Clients {
  std::mutex mutex;
  std::map<jack_client_t*, Tracked> all;  // guarded by mutex

  bool anyLost() {
    return std::any_of(all.begin(), all.end(), [](const auto& entry) { return entry.second.lost; });
  }
};

Clients& clients() {
  // Never destroyed: ports may still close while the program exits.
  static Clients* instance = new Clients;
  return *instance;
}

// On the client's notification thread, when its server shuts down or dies.
void onServerLost(jack_status_t, const char*, void* client) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto found = c.all.find(static_cast<jack_client_t*>(client));
  if (found != c.all.end()) found->second.lost = true;
}

bool onProcessThread(jack_client_t* client) {
  return pthread_equal(jack_client_thread_id(client), pthread_self()) != 0;
}

// Takes the client out of the graph unless that cannot be done (from its
// own process thread) or means nothing (its server is gone).
void park(jack_client_t* client) {
  {
    Clients& c = clients();
    std::lock_guard<std::mutex> guard(c.mutex);
    auto found = c.all.find(client);
    if (found == c.all.end() || found->second.lost) return;
    found->second.parked = true;
  }
  if (onProcessThread(client)) return;
  // Returns once the server has moved to a graph without the client and its
  // process thread has stopped; at once when the client is already inactive.
  jack_deactivate(client);
}

// Counts a port the client registered; true when that brings a parked client
// back into the graph.
bool unpark(jack_client_t* client, bool registered) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto found = c.all.find(client);
  if (found == c.all.end()) return false;
  if (registered) ++found->second.ports;
  if (!found->second.parked || found->second.lost || found->second.ports == 0) return false;
  found->second.parked = false;
  return true;
}

void forgetPort(jack_client_t* client) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto found = c.all.find(client);
  if (found != c.all.end() && found->second.ports > 0) --found->second.ports;
}

// True (and the client parked) when the client has no port yet: then it has
// nothing to do in the graph, and activating it would only wake its process
// thread every period for nothing.
bool parkInstead(jack_client_t* client) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto found = c.all.find(client);
  if (found == c.all.end() || found->second.lost || found->second.ports > 0) return false;
  found->second.parked = true;
  return true;
}

}  // namespace

extern "C" {

// When the server is gone, libjack deletes every client of the process the
// next time one is opened, while their owners (RtMidi objects) still hold
// them and will close them later. So no client is opened while a client of a
// lost server is still open; once all of them are closed, opening works again.
jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  using Function = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  static const Function real = next<Function>("jack_client_open");
  // The optional arguments, in the order libjack reads them by option.
  const char* extra[4] = {nullptr, nullptr, nullptr, nullptr};
  const jack_options_t flags[4] = {JackServerName, JackLoadName, JackLoadInit, JackSessionID};
  va_list args;
  va_start(args, status);
  int count = 0;
  for (const jack_options_t flag : flags) {
    if (options & flag) extra[count++] = va_arg(args, const char*);
  }
  va_end(args);

  Clients& c = clients();
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.anyLost()) {
      if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
      return nullptr;
    }
  }
  jack_client_t* client = real ? real(name, options, status, extra[0], extra[1], extra[2], extra[3]) : nullptr;
  if (!client) return nullptr;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.all[client] = Tracked{};
  }
  jack_on_info_shutdown(client, &onServerLost, client);
  return client;
}

// Every RtMidi object is a client, made and activated when the object is made,
// and many never get a port (the scanner's port listers, the ports it lists
// but does not open). Such a client joins the graph with its first port.
int jack_activate(jack_client_t* client) {
  using Function = int (*)(jack_client_t*);
  static const Function real = next<Function>("jack_activate");
  if (client && parkInstead(client)) return 0;
  return real ? real(client) : -1;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  using Function = int (*)(jack_client_t*, jack_port_t*);
  static const Function real = next<Function>("jack_port_unregister");
  if (client) park(client);
  const int result = real ? real(client, port) : -1;
  if (client && result == 0) forgetPort(client);
  return result;
}

jack_port_t* jack_port_register(jack_client_t* client, const char* name, const char* type,
                                unsigned long flags, unsigned long bufferSize) {
  using Function = jack_port_t* (*)(jack_client_t*, const char*, const char*, unsigned long,
                                    unsigned long);
  static const Function real = next<Function>("jack_port_register");
  jack_port_t* port = real ? real(client, name, type, flags, bufferSize) : nullptr;
  // Registered while inactive, then back into the graph, so that the caller
  // can connect the port.
  if (client && unpark(client, port != nullptr)) jack_activate(client);
  return port;
}

int jack_client_close(jack_client_t* client) {
  using Function = int (*)(jack_client_t*);
  static const Function real = next<Function>("jack_client_close");
  if (client) {
    Clients& c = clients();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.all.erase(client);  // the address may belong to another client later
  }
  return real ? real(client) : -1;
}

}  // extern "C"

namespace Updater {

void useJackClientGuard() {
  // The replacements are found by the dynamic linker; referring to this
  // function is what keeps this object in the program.
}

bool jackClientGuardActive() { return true; }

}  // namespace Updater

#else

namespace Updater {
void useJackClientGuard() {}
bool jackClientGuardActive() { return false; }
}  // namespace Updater

#endif
