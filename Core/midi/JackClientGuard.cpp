#include "midi/JackClientGuard.h"

#if defined(VELORIN_HAVE_JACK)

#include <dlfcn.h>
#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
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

bool onProcessThread(jack_client_t* client);

// One real client that the RtMidi objects of a name share (see the header):
// each object gets a handle of its own, a Virtual, and the real client runs
// the process callbacks of every Virtual that has a port.
struct Shared;

struct Virtual {
  Shared* shared = nullptr;
  bool open = false;      // held by an owner; guarded by Clients::mutex
  bool activated = false; // guarded by Shared::portsMutex
  std::vector<jack_port_t*> ports;  // registered through this handle; guarded by portsMutex
  // What the process thread reads: guarded by callMutex, which it holds only
  // to read them and to mark the call, never across the call.
  std::mutex callMutex;
  std::condition_variable callDone;
  JackProcessCallback process = nullptr;
  void* arg = nullptr;
  bool enabled = false;  // activated, a callback and a port
  bool inCall = false;
};

struct SharedPort {
  jack_port_t* port = nullptr;
  std::string base;  // the name its owner asked for
  std::string type;
  unsigned long flags = 0;
};

struct Shared {
  std::string key;
  jack_client_t* real = nullptr;
  bool lost = false;   // guarded by Clients::mutex
  int users = 0;       // open Virtuals; guarded by Clients::mutex
  std::mutex portsMutex;  // port changes and the client's place in the graph
  bool active = false;    // guarded by portsMutex
  std::vector<SharedPort> ports;  // every port of the real client; guarded by portsMutex
  std::vector<jack_port_t*> spare;  // left by their owners; guarded by portsMutex
  // Every handle ever made on this client. A closed handle is kept and
  // handed to a later owner instead of deleted, so the process thread never
  // meets a freed one; the list only grows.
  std::mutex membersMutex;  // held by the process thread only to copy the list
  std::vector<Virtual*> members;
  std::vector<Virtual*> snapshot;  // the process thread's own copy
};

struct SharedClients {
  std::mutex openMutex;  // one real open at a time
  // The rest guarded by Clients::mutex.
  std::map<std::string, Shared*> byKey;
  std::map<jack_client_t*, Virtual*> handles;
  std::vector<std::string> names;  // client names whose objects share a client
};

SharedClients& sharedClients() {
  static SharedClients* instance = new SharedClients;
  return *instance;
}

// The Virtual behind a handle, or nullptr for a real client.
Virtual* virtualOf(jack_client_t* client) {
  if (!client) return nullptr;
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto found = sharedClients().handles.find(client);
  return found == sharedClients().handles.end() ? nullptr : found->second;
}

// Runs the callback of every handle that has something to run. No lock is
// held across a callback: a callback may close or open other ports, whose
// owners may be waiting here for callbacks of their own to end.
int dispatchProcess(jack_nframes_t frames, void* arg) {
  Shared* shared = static_cast<Shared*>(arg);
  {
    std::lock_guard<std::mutex> guard(shared->membersMutex);
    shared->snapshot.assign(shared->members.begin(), shared->members.end());
  }
  for (Virtual* v : shared->snapshot) {
    JackProcessCallback process = nullptr;
    void* processArg = nullptr;
    {
      std::lock_guard<std::mutex> guard(v->callMutex);
      if (!v->enabled || !v->process) continue;
      v->inCall = true;
      process = v->process;
      processArg = v->arg;
    }
    process(frames, processArg);
    {
      std::lock_guard<std::mutex> guard(v->callMutex);
      v->inCall = false;
    }
    v->callDone.notify_all();
  }
  return 0;
}

// Whether the process thread runs the handle's callback, by whether it has
// something to run. Once it is off, the callback is not under way any more
// when this returns (unless this is the process thread itself), so its owner
// may free what the callback reads. Only with portsMutex held.
void updateRunning(Virtual* v) {
  std::unique_lock<std::mutex> guard(v->callMutex);
  v->enabled = v->activated && v->process && !v->ports.empty();
  if (v->enabled || onProcessThread(v->shared->real)) return;
  v->callDone.wait(guard, [v] { return !v->inCall; });
}

void onSharedLost(jack_status_t, const char*, void* arg) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  static_cast<Shared*>(arg)->lost = true;
}

bool anySharedLost() {
  for (const auto& [key, shared] : sharedClients().byKey) {
    if (shared->lost && shared->users > 0) return true;
  }
  return false;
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


bool sharesName(const char* name) {
  if (!name) return false;
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  const auto& names = sharedClients().names;
  return std::find(names.begin(), names.end(), name) != names.end();
}

using OpenFunction = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);

// A handle on the real client shared under the key, opening that client
// when there is none yet or the one kept no longer answers.
jack_client_t* openShared(const std::string& key, const char* name, jack_options_t options,
                          jack_status_t* status, OpenFunction real) {
  SharedClients& sc = sharedClients();
  Clients& c = clients();
  std::lock_guard<std::mutex> opening(sc.openMutex);
  Shared* shared = nullptr;
  bool idle = false;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    auto found = sc.byKey.find(key);
    if (found != sc.byKey.end() && !found->second->lost) {
      shared = found->second;
      idle = shared->users == 0;
    }
  }
  if (shared && idle && !answers(shared->real)) {
    std::lock_guard<std::mutex> guard(c.mutex);
    shared->lost = true;
    shared = nullptr;
  }
  // A lost client that nobody holds any more goes for good.
  std::vector<Shared*> gone;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    for (auto it = sc.byKey.begin(); it != sc.byKey.end();) {
      if (it->second->lost && it->second->users == 0) {
        gone.push_back(it->second);
        it = sc.byKey.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Shared* lost : gone) {
    realClose()(lost->real);
    for (Virtual* member : lost->members) delete member;
    delete lost;
  }
  if (!shared) {
    jack_client_t* client = real ? real(name, options, status) : nullptr;
    if (!client) return nullptr;
    shared = new Shared;
    shared->key = key;
    shared->real = client;
    jack_on_info_shutdown(client, &onSharedLost, shared);
    next<int (*)(jack_client_t*, JackProcessCallback, void*)>("jack_set_process_callback")(
        client, &dispatchProcess, shared);
    std::lock_guard<std::mutex> guard(c.mutex);
    sc.byKey[key] = shared;
  }
  Virtual* v = nullptr;
  {
    std::lock_guard<std::mutex> guard(c.mutex);
    std::lock_guard<std::mutex> members(shared->membersMutex);
    for (Virtual* kept : shared->members) {
      if (!kept->open) {
        v = kept;
        break;
      }
    }
    if (!v) {
      v = new Virtual;
      v->shared = shared;
      shared->members.push_back(v);
    }
    v->open = true;
    ++shared->users;
    sc.handles[reinterpret_cast<jack_client_t*>(v)] = v;
  }
  auto* handle = reinterpret_cast<jack_client_t*>(v);
  if (status) *status = static_cast<jack_status_t>(0);
  return handle;
}

// A name for a new port of the shared client that none of its ports has.
std::string freePortName(const Shared& shared, const std::string& base) {
  auto taken = [&shared](const std::string& name) {
    return std::any_of(shared.ports.begin(), shared.ports.end(), [&name](const SharedPort& p) {
      return name == jack_port_short_name(p.port);
    });
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string name = base + ' ' + std::to_string(n);
    if (!taken(name)) return name;
  }
}

// Only with portsMutex held: takes the client out of the graph once no owner
// has a port left, so that an idle updater costs the server nothing.
void leaveGraphIfUnused(Shared& shared) {
  if (!shared.active || onProcessThread(shared.real)) return;
  for (const SharedPort& p : shared.ports) {
    if (std::find(shared.spare.begin(), shared.spare.end(), p.port) == shared.spare.end()) return;
  }
  next<int (*)(jack_client_t*)>("jack_deactivate")(shared.real);
  shared.active = false;
}

// Only with portsMutex held: the port, which its owner gives up, is kept
// registered and unconnected for the next owner instead of unregistered (a
// port is not unregistered while the client is in the graph; see the header).
void giveUpPort(Shared& shared, jack_port_t* port) {
  next<int (*)(jack_client_t*, jack_port_t*)>("jack_port_disconnect")(shared.real, port);
  shared.spare.push_back(port);
}

jack_port_t* registerShared(Virtual* v, const char* name, const char* type, unsigned long flags,
                            unsigned long bufferSize) {
  Shared& shared = *v->shared;
  std::lock_guard<std::mutex> guard(shared.portsMutex);
  const std::string base = name ? name : "";
  const std::string portType = type ? type : "";
  jack_port_t* port = nullptr;
  for (auto it = shared.spare.begin(); it != shared.spare.end(); ++it) {
    auto entry = std::find_if(shared.ports.begin(), shared.ports.end(),
                              [it](const SharedPort& p) { return p.port == *it; });
    if (entry == shared.ports.end() || entry->type != portType || entry->flags != flags) continue;
    if (entry->base != base) {
      const std::string fresh = freePortName(shared, base);
      if (next<int (*)(jack_client_t*, jack_port_t*, const char*)>("jack_port_rename")(
              shared.real, *it, fresh.c_str()) != 0) {
        continue;
      }
      entry->base = base;
    }
    port = *it;
    shared.spare.erase(it);
    break;
  }
  if (!port) {
    const std::string fresh = freePortName(shared, base);
    using Register = jack_port_t* (*)(jack_client_t*, const char*, const char*, unsigned long, unsigned long);
    port = next<Register>("jack_port_register")(shared.real, fresh.c_str(), type, flags, bufferSize);
    if (!port) return nullptr;
    shared.ports.push_back({port, base, portType, flags});
  }
  v->ports.push_back(port);
  updateRunning(v);
  if (!shared.active) {
    // Into the graph, so that the caller can connect the port.
    shared.active = next<int (*)(jack_client_t*)>("jack_activate")(shared.real) == 0;
  }
  return port;
}

int unregisterShared(Virtual* v, jack_port_t* port) {
  Shared& shared = *v->shared;
  std::lock_guard<std::mutex> guard(shared.portsMutex);
  auto found = std::find(v->ports.begin(), v->ports.end(), port);
  if (found == v->ports.end()) return -1;
  v->ports.erase(found);
  // Off the list first: once this returns, the owner's callback is not run
  // again for it, and the owner may free what its callback reads.
  updateRunning(v);
  giveUpPort(shared, port);
  leaveGraphIfUnused(shared);
  return 0;
}

int closeShared(jack_client_t* handle, Virtual* v) {
  Shared* shared = v->shared;
  {
    std::lock_guard<std::mutex> guard(shared->portsMutex);
    std::vector<jack_port_t*> ports = std::move(v->ports);
    v->ports.clear();
    v->activated = false;
    updateRunning(v);
    {
      std::lock_guard<std::mutex> call(v->callMutex);
      v->process = nullptr;
      v->arg = nullptr;
    }
    for (jack_port_t* port : ports) giveUpPort(*shared, port);
    leaveGraphIfUnused(*shared);
  }
  bool closeReal = false;
  {
    Clients& c = clients();
    std::lock_guard<std::mutex> guard(c.mutex);
    SharedClients& sc = sharedClients();
    sc.handles.erase(handle);
    v->open = false;
    --shared->users;
    // A client of a server that is gone is closed with its last owner; one of
    // a server that is still there is kept for the next (see the header).
    if (shared->lost && shared->users == 0) {
      auto found = sc.byKey.find(shared->key);
      if (found != sc.byKey.end() && found->second == shared) sc.byKey.erase(found);
      closeReal = true;
    }
  }
  if (closeReal) {
    realClose()(shared->real);  // its process thread has ended on return
    for (Virtual* member : shared->members) delete member;
    delete shared;
  }
  return 0;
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
    refused = c.anyLost() || anySharedLost();
  }
  for (jack_client_t* gone : lostIdle) realClose()(gone);
  if (refused) {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  }
  if (!key.empty() && sharesName(name)) return openShared(key, name, options, status, real);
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
  if (Virtual* v = virtualOf(client)) {
    std::lock_guard<std::mutex> guard(v->shared->portsMutex);
    v->activated = true;
    updateRunning(v);
    return 0;
  }
  if (client && parkInstead(client)) return 0;
  return real ? real(client) : -1;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  using Function = int (*)(jack_client_t*, jack_port_t*);
  static const Function real = next<Function>("jack_port_unregister");
  if (Virtual* v = virtualOf(client)) return unregisterShared(v, port);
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
  if (Virtual* v = virtualOf(client)) return registerShared(v, name, type, flags, bufferSize);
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
  if (Virtual* v = virtualOf(client)) return closeShared(client, v);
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


// The rest of what RtMidi asks of its client, for the handles of a shared one.

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* arg) {
  using Function = int (*)(jack_client_t*, JackProcessCallback, void*);
  static const Function real = next<Function>("jack_set_process_callback");
  if (Virtual* v = virtualOf(client)) {
    std::lock_guard<std::mutex> guard(v->shared->portsMutex);
    {
      std::unique_lock<std::mutex> call(v->callMutex);
      // Not while the old callback is under way with the old argument.
      if (!onProcessThread(v->shared->real)) v->callDone.wait(call, [v] { return !v->inCall; });
      v->process = callback;
      v->arg = arg;
    }
    updateRunning(v);
    return 0;
  }
  return real ? real(client, callback, arg) : -1;
}

int jack_deactivate(jack_client_t* client) {
  using Function = int (*)(jack_client_t*);
  static const Function real = next<Function>("jack_deactivate");
  if (Virtual* v = virtualOf(client)) {
    std::lock_guard<std::mutex> guard(v->shared->portsMutex);
    v->activated = false;
    updateRunning(v);
    return 0;
  }
  return real ? real(client) : -1;
}

int jack_connect(jack_client_t* client, const char* source, const char* destination) {
  using Function = int (*)(jack_client_t*, const char*, const char*);
  static const Function real = next<Function>("jack_connect");
  if (Virtual* v = virtualOf(client)) client = v->shared->real;
  return real ? real(client, source, destination) : -1;
}

int jack_disconnect(jack_client_t* client, const char* source, const char* destination) {
  using Function = int (*)(jack_client_t*, const char*, const char*);
  static const Function real = next<Function>("jack_disconnect");
  if (Virtual* v = virtualOf(client)) client = v->shared->real;
  return real ? real(client, source, destination) : -1;
}

const char** jack_get_ports(jack_client_t* client, const char* namePattern, const char* typePattern,
                            unsigned long flags) {
  using Function = const char** (*)(jack_client_t*, const char*, const char*, unsigned long);
  static const Function real = next<Function>("jack_get_ports");
  if (Virtual* v = virtualOf(client)) client = v->shared->real;
  return real ? real(client, namePattern, typePattern, flags) : nullptr;
}

jack_port_t* jack_port_by_name(jack_client_t* client, const char* name) {
  using Function = jack_port_t* (*)(jack_client_t*, const char*);
  static const Function real = next<Function>("jack_port_by_name");
  if (Virtual* v = virtualOf(client)) client = v->shared->real;
  return real ? real(client, name) : nullptr;
}

int jack_port_rename(jack_client_t* client, jack_port_t* port, const char* name) {
  using Function = int (*)(jack_client_t*, jack_port_t*, const char*);
  static const Function real = next<Function>("jack_port_rename");
  if (Virtual* v = virtualOf(client)) {
    Shared& shared = *v->shared;
    std::lock_guard<std::mutex> guard(shared.portsMutex);
    if (std::find(v->ports.begin(), v->ports.end(), port) == v->ports.end()) return -1;
    const std::string base = name ? name : "";
    auto entry = std::find_if(shared.ports.begin(), shared.ports.end(),
                              [port](const SharedPort& p) { return p.port == port; });
    const std::string fresh = freePortName(shared, base);
    const int result = real ? real(shared.real, port, fresh.c_str()) : -1;
    if (result == 0 && entry != shared.ports.end()) entry->base = base;
    return result;
  }
  return real ? real(client, port, name) : -1;
}

char* jack_get_client_name(jack_client_t* client) {
  using Function = char* (*)(jack_client_t*);
  static const Function real = next<Function>("jack_get_client_name");
  if (Virtual* v = virtualOf(client)) client = v->shared->real;
  return real ? real(client) : nullptr;
}

}  // extern "C"

namespace Updater {

void useJackClientGuard() {
  // The replacements are found by the dynamic linker; referring to this
  // function is what keeps this object in the program.
}

void shareJackClientNamed(const std::string& name) {
  Clients& c = clients();
  std::lock_guard<std::mutex> guard(c.mutex);
  auto& names = sharedClients().names;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

bool jackClientGuardActive() { return true; }

}  // namespace Updater

#else

namespace Updater {
void useJackClientGuard() {}
void shareJackClientNamed(const std::string&) {}
bool jackClientGuardActive() { return false; }
}  // namespace Updater

#endif
