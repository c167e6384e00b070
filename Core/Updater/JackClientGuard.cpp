#include "Updater/JackClientGuard.h"

#if defined(VELORIN_HAVE_JACK)

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The libjack function that a definition below replaces.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Clients that jack_port_unregister took out of the graph; they go back in
// when they register a port again.
struct Parked {
  std::mutex mutex;
  std::vector<jack_client_t*> clients;  // guarded by mutex
};

Parked& parked() {
  // Never destroyed: ports may still close while the program exits.
  static Parked* instance = new Parked;
  return *instance;
}

bool onProcessThread(jack_client_t* client) {
  return pthread_equal(jack_client_thread_id(client), pthread_self()) != 0;
}

void park(jack_client_t* client) {
  {
    Parked& p = parked();
    std::lock_guard<std::mutex> guard(p.mutex);
    if (std::find(p.clients.begin(), p.clients.end(), client) == p.clients.end()) {
      p.clients.push_back(client);
    }
  }
  // Returns once the server has moved to a graph without the client and its
  // process thread has stopped; at once when the client is already inactive.
  jack_deactivate(client);
}

bool unpark(jack_client_t* client) {
  Parked& p = parked();
  std::lock_guard<std::mutex> guard(p.mutex);
  auto found = std::find(p.clients.begin(), p.clients.end(), client);
  if (found == p.clients.end()) return false;
  p.clients.erase(found);
  return true;
}

}  // namespace

extern "C" {

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  using Function = int (*)(jack_client_t*, jack_port_t*);
  static const Function real = next<Function>("jack_port_unregister");
  if (client && !onProcessThread(client)) park(client);
  return real ? real(client, port) : -1;
}

jack_port_t* jack_port_register(jack_client_t* client, const char* name, const char* type,
                                unsigned long flags, unsigned long bufferSize) {
  using Function = jack_port_t* (*)(jack_client_t*, const char*, const char*, unsigned long,
                                    unsigned long);
  static const Function real = next<Function>("jack_port_register");
  jack_port_t* port = real ? real(client, name, type, flags, bufferSize) : nullptr;
  // Registered while inactive, then back into the graph, so that the caller
  // can connect the port.
  if (client && unpark(client)) jack_activate(client);
  return port;
}

int jack_client_close(jack_client_t* client) {
  using Function = int (*)(jack_client_t*);
  static const Function real = next<Function>("jack_client_close");
  // The address may belong to another client later.
  if (client) unpark(client);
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
