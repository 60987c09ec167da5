#pragma once
// Running the accepting thread as a batch thread: when it wakes, it waits
// for the running thread's turn to end instead of taking the CPU from it at
// once.
//
// When connections arrive faster than one at a time, taking the CPU from a
// worker for each of them costs two context switches per connection and
// lets the worker serve only what it had; waiting lets the worker finish
// its work and the accepting thread take the connections that arrived
// meanwhile together (a burst, which the ring backend hands on at once).
// On an idle CPU it runs at once, as any thread would.

namespace serving::net {

// Switches the calling thread to batch scheduling, keeping its nice value,
// if it runs under the default policy; a policy the operator chose
// (real-time, idle, batch) is kept. An operator's explicit SCHED_OTHER
// cannot be told from the default and is switched too. Returns whether the
// thread now runs as a batch thread. A refusal is harmless: only the cost
// above remains.
bool prefer_batch_scheduling();

}  // namespace serving::net
