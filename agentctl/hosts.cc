/*
 * Reads a host list into a packed HostList. read_hosts takes each line with fgets, rejects one
 * that filled the buffer without a newline, passes the text to parse_host_line and appends
 * accepted entries with HostList::add. The first bad line stops the read, with its number in err.
 */
#include "agentctl/hosts.h"

#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int parse_host_line(std::string_view line, int default_port, HostEntry* out) {
  // The comment is cut before trimming, so "::1#x" needs no blank before "#".
  std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return 0;
  // A blank left inside means two words, as in "a b", which is rejected.
  for (char c : line)
    if (is_blank(c)) return -1;
  out->port = default_port;
  return parse_target(line, out->host, &out->port) == 0 ? 1 : -1;
}

void HostList::add(const HostEntry& e) {
  std::size_t n = std::strlen(e.host);
  name_at.push_back(static_cast<uint32_t>(names.size()));
  // The terminator is copied too, so name() points straight into names; "ab" then "c" start at
  // offsets 0 and 3.
  names.insert(names.end(), e.host, e.host + n + 1);
  ports.push_back(static_cast<uint16_t>(e.port));
}

int read_hosts(FILE* in, int default_port, HostList* hosts, std::span<char> err) {
  char line[kHostLineSize];
  int number = 0;
  while (fgets(line, sizeof line, in) != nullptr) {
    ++number;
    std::size_t n = std::strlen(line);
    if (n + 1 == sizeof line && line[n - 1] != '\n') {
      snprintf(err.data(), err.size(), "line %d: longer than %zu bytes", number, kHostLineSize - 2);
      return -1;
    }
    HostEntry e;
    int rc = parse_host_line(std::string_view(line, n), default_port, &e);
    if (rc < 0) {
      snprintf(err.data(), err.size(), "line %d: not HOST[:PORT]", number);
      return -1;
    }
    if (rc == 0) continue;
    if (hosts->size() >= kMaxHosts) {
      snprintf(err.data(), err.size(), "more than %zu hosts", kMaxHosts);
      return -1;
    }
    hosts->add(e);
  }
  if (ferror(in)) {
    snprintf(err.data(), err.size(), "read error");
    return -1;
  }
  return static_cast<int>(hosts->size());
}
