#include "agent/access.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

AllowList allowed_managers;

namespace {

// "255.255.255.255/32" and a terminator.
constexpr std::size_t kItemSize = 19;

// Reads a prefix length: one or two digits, 0 to 32.
int ParseLength(const char* text, int* len) {
  std::size_t n = strlen(text);
  if (n == 0 || n > 2) return -1;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  if (value > 32) return -1;
  *len = value;
  return 0;
}

int ParseItem(const char* item, std::size_t size, AllowEntry* entry) {
  if (size == 0 || size >= kItemSize) return -1;
  char text[kItemSize];
  memcpy(text, item, size);
  text[size] = '\0';
  int len = 32;
  char* slash = strchr(text, '/');
  if (slash != nullptr) {
    *slash = '\0';
    if (ParseLength(slash + 1, &len) != 0) return -1;
  }
  uint32_t addr;
  if (ParseAddress(text, &addr) != 0) return -1;
  // A shift by 32 is undefined: /0 is the empty mask.
  entry->mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  entry->net = addr & entry->mask;
  return 0;
}

}  // namespace

int ParseAddress(const char* text, uint32_t* addr) {
  in_addr a;
  // inet_pton takes exactly four decimal parts, unlike inet_aton.
  if (inet_pton(AF_INET, text, &a) != 1) return -1;
  *addr = ntohl(a.s_addr);
  return 0;
}

int AddAllowed(AllowList* list, const char* text) {
  AllowList grown = *list;
  const char* p = text;
  for (;;) {
    const char* comma = strchr(p, ',');
    std::size_t size = comma ? static_cast<std::size_t>(comma - p) : strlen(p);
    if (grown.count == kAllowMax) return -1;
    if (ParseItem(p, size, &grown.entries[grown.count]) != 0) return -1;
    ++grown.count;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  *list = grown;
  return 0;
}

bool IsAllowed(const AllowList* list, uint32_t addr) {
  for (int i = 0; i < list->count; ++i) {
    if ((addr & list->entries[i].mask) == list->entries[i].net) return true;
  }
  return false;
}
