// The hub's limits and timings. The defaults are the production values;
// tests shorten the waits.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/model/debug_signal.h"

namespace browser {

struct WSManagerOptions {
  size_t queue_capacity = 256;     // messages per extension client
  size_t queue_bytes = 32u << 20;  // and bytes
  // A UI client gets every report forwarded without anyone waiting for
  // it, so its queue takes a longer burst before it misses some.
  size_t frontend_queue_capacity = 8192;
  size_t frontend_queue_bytes = 32u << 20;
  size_t frontend_socket_send_buffer = 64u << 10;  // 0 keeps the system's
  size_t max_client_id_bytes = 256;
  // Open connections (each with a reader thread); past this an upgrade is
  // refused with 503. The last `frontend_slots` of them are for UI clients
  // only, so extensions can't lock the UI out.
  size_t max_connections = 256;
  size_t frontend_slots = 16;
  // Connections that asked the program to prove itself (?challenge=) and
  // have yet to say who they are: their caller has shown no token, so they
  // are few, their hello is small and must come soon. They hold none of
  // the slots above until their hello is taken.
  size_t max_proving = 32;
  size_t max_hello_bytes = 4096;
  std::chrono::milliseconds hello_deadline{5'000};
  // What all connections hold together, queued to send and read but not
  // yet handled, past each connection's own floor (one for sending, one
  // for reading): at most total_bytes + max_connections * 2 * floor_bytes.
  // The router's work in flight draws on the same cap past a floor of its
  // own per client; a client with nothing in flight hands its one message
  // over even when the cap is spent (it is in memory already, and the
  // reader counts it until it takes the next).
  size_t total_bytes = 512u << 20;
  size_t floor_bytes = 256u << 10;
  size_t max_message_bytes = model::kMaxEventLineBytes;  // larger incoming messages are dropped
  std::chrono::milliseconds read_deadline{60'000};       // silence after which a peer is dropped
  std::chrono::milliseconds ping_period{54'000};
  std::chrono::milliseconds write_timeout{10'000};  // one message, ping or handshake
  std::chrono::milliseconds force_wait{2'000};      // forced broadcast: wait for room per client
  std::chrono::milliseconds launch_wait{5'000};     // after launching a browser for a task
  std::chrono::milliseconds slow_hook{3'000};       // OnMessage calls longer than this are logged
  int io_threads = 4;
};

}  // namespace browser
