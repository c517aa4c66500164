// The sessions the listener serves, and their limits: each has a slot from
// the hand-over of its connection until its channel and its worker (if
// any) have both ended.
#pragma once

#include "common/address.h"
#include "monitor/monitor.h"

/// Session limits: concurrent sessions, and those of one peer address. -c
/// takes 1 to kMaxSessionsLimit.
inline constexpr int kDefaultMaxSessions = 256;
inline constexpr int kDefaultMaxPerPeer = 32;
inline constexpr int kMaxSessionsLimit = 4096;

/// Sets the limits WithinLimits checks.
void SetSessionLimits(int total, int per_peer);

/// True when a connection from `peer` (named `name`) may have a session
/// now; otherwise logs the refusal, limited in rate.
bool WithinLimits(const IpAddress& peer, const char* name);

/// A free slot, cleared, or null when every slot is taken.
MonitorSession* NewSlot();

/// The slot of index `i` (from SlotIndex).
MonitorSession* SlotAt(int i);
int SlotIndex(const MonitorSession* s);

/// Closes the slot's descriptors and frees it.
void FreeSlot(MonitorSession* s);

/// Slots in use.
int SessionCount();
