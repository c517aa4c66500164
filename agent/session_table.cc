/*
 * Sessions live in a fixed array of slots, where a slot whose channel is below zero is free, and
 * in_use counts the occupied ones. WithinLimits checks the total and the peer's share before a
 * caller takes a slot with NewSlot, and FreeSlot closes the slot's descriptors and returns it.
 * SlotIndex and SlotAt map between a slot and its index, so that other tables can keep data beside
 * each slot.
 */
#include "agent/session_table.h"

#include <unistd.h>

#include "log/log.h"
#include "log/rate_limit.h"

namespace {

// No allocation per connection: a slot with channel -1 is free.
MonitorSession slots[kMaxSessionsLimit];
int in_use = 0;
int max_sessions = kDefaultMaxSessions;
int max_per_peer = kDefaultMaxPerPeer;

int SessionsOf(const IpAddress& peer) {
  int n = 0;
  // The scan stops once in_use occupied slots are counted, so with two sessions in slots 0 and 5
  // it ends at slot 5 instead of walking all 4096.
  for (int i = 0, seen = 0; i < kMaxSessionsLimit && seen < in_use; ++i) {
    if (slots[i].channel < 0) continue;
    ++seen;
    if (address_equal(slots[i].peer, peer)) ++n;
  }
  return n;
}

}  // namespace

void SetSessionLimits(int total, int per_peer) {
  max_sessions = total;
  max_per_peer = per_peer;
}

bool WithinLimits(const IpAddress& peer, const char* name) {
  if (in_use >= max_sessions) {
    LogLimited(kRecTotalLimit, LV_ERROR, "refused %s: %d sessions running (limit -c %d)\n", name,
               in_use, max_sessions);
    return false;
  }
  int mine = SessionsOf(peer);
  if (mine >= max_per_peer) {
    LogLimited(kRecPeerLimit, LV_ERROR, "refused %s: %d sessions from this peer (limit -s %d)\n",
               name, mine, max_per_peer);
    return false;
  }
  return true;
}

MonitorSession* NewSlot() {
  for (MonitorSession& s : slots) {
    if (s.channel < 0) {
      s = MonitorSession();
      ++in_use;
      return &s;
    }
  }
  return nullptr;
}

MonitorSession* SlotAt(int i) { return i >= 0 && i < kMaxSessionsLimit ? &slots[i] : nullptr; }

// Valid only for a pointer into slots, as NewSlot or SlotAt return.
int SlotIndex(const MonitorSession* s) { return static_cast<int>(s - slots); }

void FreeSlot(MonitorSession* s) {
  if (s->channel >= 0) close(s->channel);
  if (s->worker_result >= 0) close(s->worker_result);
  *s = MonitorSession();
  --in_use;
}

int SessionCount() { return in_use; }
