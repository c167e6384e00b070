#pragma once

#include <string>

// Safe closing of MIDI ports on a JACK server.
//
// Each RtMidi object is a JACK client of its own, and libjack has two faults
// that bite when such a client's port is closed while the client is running:
//
// - libjack keeps a client's port list unguarded. The client's notification
//   thread walks the list whenever the server recomputes latencies, which it
//   does after any connection change by any client; jack_port_unregister
//   removes the port from the list on the caller's thread at the same time,
//   and the walking thread reads the freed list node.
// - RtMidi's JACK output frees its ring buffer before it closes its client,
//   while the client's process thread may still be reading that buffer.
//
// Both vanish when the client leaves the server's graph first: an inactive
// client gets no latency notifications and has no process thread. So, for the
// whole process, jack_port_unregister first deactivates the client, and
// jack_port_register activates a client again that was deactivated that way
// (RtMidi can open a port again on the object whose port it closed). Closing a
// port therefore stops its MIDI thread: once it returns, the port's receiver is
// never called again.
//
// The same rule keeps a client without ports out of the graph from the start:
// RtMidi makes and activates a client for every object, also for those that
// only list ports or whose port is never opened, and each active client's
// thread is woken every period (on a desktop JACK, tens to thousands of times
// a second) for nothing. jack_activate of a client without ports is therefore
// deferred to its first jack_port_register.
//
// A client cannot deactivate itself from its own process thread; there the
// port is unregistered as before. Ports are never closed from a MIDI thread
// (Port.cpp hands such closes to a thread of their own).
//
// A third fault: once the server has gone away, the next jack_client_open
// deletes every client of the process, although their RtMidi objects still
// hold them and close them later. jack_client_open therefore fails while a
// client of a lost server is still open, and works again once all of them
// are closed.
//
// A fourth: jack_client_close cancels the client's notification thread
// outright, also while that thread handles news of another client and holds
// a lock that libjack shares among all clients of the process; the lock is
// then never released and the whole process stalls in libjack. So a client
// that its owner closes is kept instead (inactive, without callbacks) and
// handed to the next jack_client_open of the same name on the same server,
// if that server still answers it. Clients with ports left, clients of a
// lost server and clients that name their server are really closed.
//
// And the updater's own RtMidi objects share one client per name: with a
// client per object, a pedalboard of sixteen pedals made the updater some
// thirty clients, each costing the server a round of notifications to every
// other client when it came or went, and each woken every period. Objects
// made with a name given to shareJackClientNamed get a handle of their own on
// one real client of that name; the real client runs the process callback of
// every handle that has a port, and joins the graph while any of them has one.
// A port that its owner unregisters stays registered, unconnected, for the
// next owner (the client stays in the graph, so the first fault above forbids
// unregistering it); ports get " 2", " 3" appended where a name is in use.
// Once jack_port_unregister or jack_client_close of a handle returns, its
// callback is not run again. The real client is closed with its last handle
// only when its server has gone away.
namespace Updater {

// Keeps the guard part of the program (it works by replacing those libjack
// functions, which only an object that is linked in can do). Called where
// RtMidi objects are made. Does nothing in a build without JACK.
void useJackClientGuard();

// RtMidi objects made from now on with this client name share one JACK
// client on each server (see above). Does nothing in a build without JACK.
void shareJackClientNamed(const std::string& name);

// Whether the guard is active in this build.
bool jackClientGuardActive();

}  // namespace Updater
