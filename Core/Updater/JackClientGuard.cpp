#include "Updater/JackClientGuard.h"

#if defined(VELORIN_HAVE_JACK)

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  std::string kept;     // the name and server it is kept for once its owner
                        // closes it; empty: it is really closed
  bool idle = false;    // closed by its owner and kept for the next one
};

struct Clients {
  std::mutex mutex;
  std::map<jack_client_t*, Tracked> all;  // guarded by mutex

  // Clients that an owner still holds and whose server has gone away.
  bool anyLost() {
    return std::any_of(all.begin(), all.end(),
                       [](const auto& entry) { return entry.second.lost && !entry.second.idle; });
  }

  // Takes the idle clients of lost servers out of the books, to be closed.
  std::vector<jack_client_t*> takeLostIdle() {
    std::vector<jack_client_t*> taken;
    for (auto it = all.begin(); it != all.end();) {
      if (it->second.idle && it->second.lost) {
        taken.push_back(it->first);
        it = all.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // An idle client kept for the key, now held by an owner again.
  jack_client_t* takeIdle(const std::string& key) {
    for (auto& [client, tracked] : all) {
      if (tracked.idle && !tracked.lost && tracked.kept == key) {
        tracked.idle = false;
        tracked.parked = false;
        tracked.ports = 0;
        return client;
      }
    }
    return nullptr;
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

using CloseFunction = int (*)(jack_client_t*);

CloseFunction realClose() {
  static const CloseFunction real = next<CloseFunction>("jack_client_close");
  return real;
}

// The key a client is kept under: only clients opened the way RtMidi opens
// them (by name, on the default server, never starting one) are kept; a
// client that names its server (a probe of whether a server answers) always
// meets the server anew.
std::string keepKey(const char* name, jack_options_t options) {
  if (!name || (options & ~JackNoStartServer) != 0) return {};
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return std::string(server && *server ? server : "default") + '\n' + name;
}

// Whether the server still answers the client: one request and its reply.
bool answers(jack_client_t* client) {
  char* uuid = jack_get_uuid_for_client_name(client, jack_get_client_name(client));
  if (!uuid) return false;
  jack_free(uuid);
  return true;
}

// Back to a client that runs nothing of its previous owner: out of the graph
// and without any callback that would carry the owner's pointers.
void clearForNextOwner(jack_client_t* client) {
  jack_deactivate(client);
  jack_set_process_callback(client, nullptr, nullptr);
  jack_set_thread_init_callback(client, nullptr, nullptr);
  jack_on_shutdown(client, nullptr, nullptr);
  jack_set_freewheel_callback(client, nullptr, nullptr);
  jack_set_buffer_size_callback(client, nullptr, nullptr);
  jack_set_sample_rate_callback(client, nullptr, nullptr);
  jack_set_client_registration_callback(client, nullptr, nullptr);
  jack_set_port_registration_callback(client, nullptr, nullptr);
  jack_set_port_connect_callback(client, nullptr, nullptr);
  jack_set_port_rename_callback(client, nullptr, nullptr);
  jack_set_graph_order_callback(client, nullptr, nullptr);
  jack_set_xrun_callback(client, nullptr, nullptr);
  jack_set_latency_callback(client, nullptr, nullptr);
  // Clearing the shutdown callback above also told libjack that the client
  // wants no word of its server's end; it still does.
  jack_on_info_shutdown(client, &onServerLost, client);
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
  const std::string key = keepKey(name, options);
  std::vector<jack_client_t*> lostIdle;
  bool refused = false;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    lostIdle = c.takeLostIdle();
    refused = c.anyLost();
  }
  for (jack_client_t* gone : lostIdle) realClose()(gone);
  if (refused) {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  }
  // A client closed by an earlier owner, if the server still answers it.
  while (!key.empty()) {
    jack_client_t* kept = nullptr;
    {
      std::lock_guard<std::mutex> guard(c.mutex);
      kept = c.takeIdle(key);
    }
    if (!kept) break;
    if (answers(kept)) {
      if (status) *status = static_cast<jack_status_t>(0);
      return kept;
    }
    {
      std::lock_guard<std::mutex> guard(c.mutex);
      c.all.erase(kept);
    }
    realClose()(kept);
  }
  jack_client_t* client = real ? real(name, options, status, extra[0], extra[1], extra[2], extra[3]) : nullptr;
  if (!client) return nullptr;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    Tracked tracked;
    tracked.kept = key;
    c.all[client] = tracked;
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

// Closing a client makes libjack cancel the client's notification thread
// outright, and when that thread is in the middle of a notification about
// another client (one opened or closed meanwhile) it dies holding a lock that
// libjack shares among all clients of the process: every later open, close
// and notification of the process then waits for ever. So a client closed
// by its owner is not closed but kept, out of the graph and without callbacks,
// and handed to the next owner that opens a client of the same name on the
// same server. Only clients of a lost server, clients that still have ports
// and clients that name their server are really closed.
int jack_client_close(jack_client_t* client) {
  const CloseFunction real = realClose();
  if (!client) return real ? real(client) : -1;
  Clients& c = clients();
  bool keep = false;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    auto found = c.all.find(client);
    if (found != c.all.end()) {
      const Tracked& tracked = found->second;
      keep = !tracked.kept.empty() && !tracked.lost && !tracked.idle && tracked.ports == 0;
      if (!keep) c.all.erase(found);  // the address may belong to another client later
    }
  }
  if (keep && !onProcessThread(client)) {
    clearForNextOwner(client);
    std::lock_guard<std::mutex> guard(c.mutex);
    Tracked& tracked = c.all[client];  // only this call removes it until it is idle
    tracked.idle = true;
    tracked.parked = false;
    return 0;
  }
  if (keep) {
    std::lock_guard<std::mutex> guard(c.mutex);
    c.all.erase(client);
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
