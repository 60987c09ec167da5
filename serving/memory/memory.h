#pragma once
// Client memory, as one unit: the bytes the process keeps for its clients
// between reads, how much it may keep, and who gives them back when it is
// full. The map, from the bottom up:
//
//   limits.h       what bounds this process's memory (its cgroup, the
//                  machine, its address space), read once at start, and the
//                  budget derived from it: half the smallest.
//   budget.h       the process-wide budget every connection draws on, its
//                  accounts (what one connection holds, current on the
//                  worker's thread while it serves that connection) and
//                  shares (BudgetShare, for the HTTP layer's own copies). A
//                  take that does not fit asks the reclaimer first; a
//                  refused take fails like an allocation.
//   large_blocks.h blocks of 128 KiB and more, mapped from the system, kept
//                  a second for reuse and still counted while kept; the
//                  allocator's mmap threshold, fixed at their smallest size.
//   arena_trim.h   the allocator's free memory given back after a burst,
//                  at most once a second for the whole process.
//   byte_buffer.h  a connection's leftover bytes (an incomplete head, output
//                  the socket did not take), counted in the budget, in
//                  large blocks from their smallest size on.
//   peer.h         which client a connection belongs to: its address, as
//                  one client can hold addresses (an IPv6 /64 is one).
//   holders.h      the connections that hold memory while they wait on their
//                  peer, by peer and size, and the reclaimer: the kept blocks
//                  go first, then the largest waiting holder of the peer
//                  that holds the most in all is evicted, under a protocol
//                  of four states that lets another worker take it over;
//                  evictions are counted.
//
// What stays in the wiring (worker.cpp): making a connection's account
// current while it is served, settling it in the listing when the worker
// leaves it, resuming it before touching it, and closing the socket and
// freeing the record of one that was evicted. Memory a request needs only
// while it is served (the worker's read buffer and batch of replies) is the
// worker's own, and not counted.
//
// The layer uses only base; the HTTP layer and the wiring use it.

#include "serving/memory/arena_trim.h"
#include "serving/memory/budget.h"
#include "serving/memory/byte_buffer.h"
#include "serving/memory/holders.h"
#include "serving/memory/large_blocks.h"
#include "serving/memory/limits.h"
