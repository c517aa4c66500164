/*
 * Works out where a run's trust comes from and records what the run learns. trust_load must come
 * first: it sets known_path, reads the known-agents file and picks the manager's certificate and
 * key. For each agent, trust_pin then looks up a pin by the host and by its resolved address.
 * trust_learn queues agents accepted on first use, and trust_save writes them to the file in one
 * go and clears the queue. make_manager_key and forget_agent are standalone commands that return
 * exit statuses.
 */
#include "agentctl/trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/strings.h"

namespace {

// ~/.config/agentctl ($XDG_CONFIG_HOME/agentctl when set, as the XDG
// convention has it), or "" when the user has no home folder.
std::string ConfigFolder() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/agentctl";
  const char* home = getenv("HOME");
  // An unset or empty HOME falls back to the current user's password entry.
  if (home == nullptr || home[0] == '\0') {
    passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/agentctl";
}

bool Exists(const std::string& path) {
  struct stat st;
  // A stat failure other than ENOENT, such as EACCES, counts as present, so a path that cannot be
  // checked is not treated as missing.
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The manager's own key: --cert and --key, else the pair in the key
// folder, made there first on --trust-new when missing.
int FindManagerKey(const Options& opt, Trust* trust, std::span<char> err) {
  // An explicit --cert takes precedence over any key folder.
  if (opt.cert_file != nullptr) {
    trust->cert_file = opt.cert_file;
    trust->key_file = opt.key_file;
    return 0;
  }
  std::string dir = opt.key_dir != nullptr ? opt.key_dir : ConfigFolder();
  // With no folder, the run presents no key, and that is not an error.
  if (dir.empty()) return 0;
  std::string key = dir + "/" + kManagerKeyFiles.key, cert = dir + "/" + kManagerKeyFiles.cert;
  if (opt.trust_new && (!Exists(key) || !Exists(cert))) {
    // A fresh manager's first contact: an agent enrolled without this
    // manager's key pins the first one it presents, so it presents one.
    // Runs at once each find the pair whole: one makes the key, any may
    // make its certificate, none replaces a file.
    char fingerprint[kFingerprintSize];
    int made = make_host_key(dir.c_str(), kManagerKeyFiles, fingerprint, err);
    // Only a result of 1, a key made just now, is announced.
    if (made < 0) return -1;
    if (made == 1)
      fprintf(stderr, "agentctl: this manager had no key: made %s, %s\n", key.c_str(), fingerprint);
  }
  if (!Exists(key)) {
    // A missing key is an error only when --key-dir named the folder; the default folder may
    // simply have none.
    if (opt.key_dir == nullptr) return 0;
    snprintf(err.data(), err.size(),
             "--key-dir: no %s (agentctl --make-key --key-dir %s makes one)", key.c_str(),
             opt.key_dir);
    return -1;
  }
  // A key without its certificate is an error in either folder.
  if (!Exists(cert)) {
    snprintf(err.data(), err.size(), "%s is there without %s (agentctl --make-key makes it)",
             key.c_str(), cert.c_str());
    return -1;
  }
  trust->cert_file = cert;
  trust->key_file = key;
  return 0;
}

}  // namespace

int trust_pin(const Options& opt, const Trust& trust, const char* host, int port,
              const IpAddress& address, PinSource* out, std::span<char> err) {
  *out = PinSource{};
  // --pin overrides the file for every agent of the run.
  if (opt.have_pin) {
    out->pin = &opt.pin;
    return 0;
  }
  // Most runs with no known agents (plain fleets) pay nothing here.
  if (trust.known.names.empty()) return 0;
  const KnownKey* by_host = known_find(trust.known, host, port);
  // The address as the file would name it; a host given as an address
  // resolved to itself and is looked up once.
  char addr[kManagerNameSize] = "";
  const KnownKey* by_addr = nullptr;
  IpAddress literal;
  if (address_parse(host, &literal) != 0 && address_name(address, addr) > 0)
    by_addr = known_find(trust.known, addr, port);
  if (by_host == nullptr && by_addr == nullptr) return 0;
  char host_at[kHostPortSize], addr_at[kHostPortSize];
  // A name too long to format leaves an empty string rather than failing the lookup.
  if (format_host_port(host, port, host_at) < 0) host_at[0] = '\0';
  if (format_host_port(addr, port, addr_at) < 0) addr_at[0] = '\0';
  // Two lines with different pins fail the run and name both lines, instead of picking one.
  if (by_host != nullptr && by_addr != nullptr && !(by_host->pin == by_addr->pin)) {
    char a[kFingerprintSize], b[kFingerprintSize];
    key_pin_text(by_host->pin, a);
    key_pin_text(by_addr->pin, b);
    snprintf(err.data(), err.size(),
             "known agents: %s:%d gives %s the key %s, %s:%d its address %s the key %s (agentctl "
             "--forget the one that is out of date)",
             trust.known_path.c_str(), by_host->line, host_at, a, trust.known_path.c_str(),
             by_addr->line, addr_at, b);
    return -1;
  }
  // When both lines exist and agree, the host's own line is the one reported.
  const KnownKey* k = by_host != nullptr ? by_host : by_addr;
  out->pin = &k->pin;
  out->file = trust.known_path.c_str();
  out->line = k->line;
  snprintf(out->name, sizeof out->name, "%s", by_host != nullptr ? host_at : addr_at);
  return 0;
}

bool trust_tls_any(const Options& opt, const Trust& trust) {
  // Pinned agents are spoken TLS to even under --plain, so any known agent makes TLS possible.
  return !opt.plain || !trust.known.names.empty();
}

int trust_load(const Options& opt, Trust* trust, std::span<char> err) {
  if (opt.known_file != nullptr) {
    trust->known_path = opt.known_file;
  } else {
    std::string dir = ConfigFolder();
    // Without a home folder, known_path stays empty: no file is read, and trust_save later refuses
    // to record.
    if (!dir.empty()) trust->known_path = dir + "/known_agents";
  }
  if (!trust->known_path.empty() && known_read(trust->known_path.c_str(), &trust->known, err) < 0)
    return -1;
  return FindManagerKey(opt, trust, err);
}

void trust_learn(Trust* trust, const char* host, int port, const IpAddress& address,
                 const KeyPin& pin) {
  KnownAgent a;
  a.host = host;
  a.port = port;
  a.pin = pin;
  char addr[kManagerNameSize];
  IpAddress literal;
  // As in trust_pin, the resolved address is kept only for a host given by name, so first contact
  // records both.
  if (address_parse(host, &literal) != 0 && address_name(address, addr) > 0) a.address = addr;
  trust->learned.push_back(std::move(a));
}

int trust_save(Trust* trust) {
  // When nothing was learned, nothing is written and no message is printed.
  if (trust->learned.empty()) return 0;
  if (trust->known_path.empty()) {
    fprintf(stderr, "agentctl: no home folder to record the agents' keys in: use --known FILE\n");
    return -1;
  }
  char err[512];
  int added = known_record(trust->known_path.c_str(), trust->learned, err);
  if (added < 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return -1;
  }
  // With one agent, known_record returning 1 means its line was new; otherwise the file already
  // had it.
  if (trust->learned.size() == 1) {
    std::string line = known_line(trust->learned[0]);
    line.pop_back();
    fprintf(stderr, "agentctl: %s %s in %s\n", added == 1 ? "recorded" : "already had",
            line.c_str(), trust->known_path.c_str());
  } else {
    fprintf(stderr, "agentctl: recorded the keys of %d new agents in %s\n", added,
            trust->known_path.c_str());
  }
  // Clearing the queue means a second trust_save in the same run writes nothing again.
  trust->learned.clear();
  return 0;
}

int make_manager_key(const Options& opt) {
  std::string dir = opt.key_dir != nullptr ? opt.key_dir : ConfigFolder();
  if (dir.empty()) {
    fprintf(stderr, "agentctl: no home folder for the key: use --key-dir DIR\n");
    // Failures exit with 2; 0 is returned whether the key was made now or was already there.
    return 2;
  }
  char fingerprint[kFingerprintSize], err[512];
  int rc = make_host_key(dir.c_str(), kManagerKeyFiles, fingerprint, err);
  if (rc < 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  if (rc == 1)
    fprintf(stderr, "agentctl: made a new key, %s/%s\n", dir.c_str(), kManagerKeyFiles.key);
  // The fingerprint goes to standard output and the messages to standard error, so it can be
  // captured on its own.
  printf("%s\n", fingerprint);
  return 0;
}

int forget_agent(const Options& opt) {
  char host[kHostSize], shown[kEchoSize];
  // -p sets the default port; a port written in the target may override it.
  int port = opt.port > 0 ? opt.port : kKnownDefaultPort;
  if (parse_target(opt.forget, host, &port) != 0) {
    fprintf(stderr, "agentctl: --forget: '%s' is not HOST[:PORT] or [IPV6]:PORT\n",
            echo_text(shown, opt.forget));
    return 2;
  }
  // --known names the file itself; otherwise known_agents is appended to the config folder, if
  // there is one.
  std::string path = opt.known_file != nullptr ? opt.known_file : ConfigFolder();
  if (opt.known_file == nullptr && !path.empty()) path += "/known_agents";
  if (path.empty()) {
    fprintf(stderr, "agentctl: no home folder with known agents: use --known FILE\n");
    return 2;
  }
  char err[512], where[kHostPortSize];
  if (format_host_port(host, port, where) < 0) where[0] = '\0';
  int removed = known_forget(path.c_str(), host, port, err);
  if (removed < 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  // Removing nothing still exits with 0; only a failing known_forget returns 2.
  if (removed == 0)
    fprintf(stderr, "agentctl: no line of %s names %s\n", path.c_str(), where);
  else
    fprintf(stderr, "agentctl: removed %d line%s naming %s from %s\n", removed,
            removed == 1 ? "" : "s", where, path.c_str());
  return 0;
}
