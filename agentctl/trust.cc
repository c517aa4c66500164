#include "agentctl/trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ~/.config/agentctl ($XDG_CONFIG_HOME/agentctl when set, as the XDG
// convention has it), or "" when the user has no home folder.
std::string ConfigFolder() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/agentctl";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/agentctl";
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The manager's own key: --cert and --key, else the pair in the key folder.
int FindManagerKey(const Options& opt, Trust* trust, std::span<char> err) {
  if (opt.cert_file != nullptr) {
    trust->cert_file = opt.cert_file;
    trust->key_file = opt.key_file;
    return 0;
  }
  std::string dir = opt.key_dir != nullptr ? opt.key_dir : ConfigFolder();
  if (dir.empty()) return 0;
  std::string key = dir + "/" + kManagerKeyFiles.key, cert = dir + "/" + kManagerKeyFiles.cert;
  if (!Exists(key)) {
    if (opt.key_dir == nullptr) return 0;
    snprintf(err.data(), err.size(),
             "--key-dir: no %s (agentctl --make-key --key-dir %s makes one)", key.c_str(),
             opt.key_dir);
    return -1;
  }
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

PinSource trust_pin(const Options& opt, const Trust& trust, const char* host, int port) {
  PinSource s;
  if (opt.have_pin) {
    s.pin = &opt.pin;
    return s;
  }
  const KnownKey* a = known_find(trust.known, host, port);
  if (a != nullptr) {
    s.pin = &a->pin;
    s.file = trust.known_path.c_str();
    s.line = a->line;
  }
  return s;
}

bool trust_tls(const Options& opt, const Trust& trust, const char* host, int port) {
  return opt.tls || opt.trust_new || opt.have_pin || known_find(trust.known, host, port) != nullptr;
}

bool trust_tls_any(const Options& opt, const Trust& trust) {
  return opt.tls || opt.trust_new || opt.have_pin || !trust.known.names.empty();
}

int trust_load(const Options& opt, Trust* trust, std::span<char> err) {
  if (opt.known_file != nullptr) {
    trust->known_path = opt.known_file;
  } else {
    std::string dir = ConfigFolder();
    if (!dir.empty()) trust->known_path = dir + "/known_agents";
  }
  if (!trust->known_path.empty() && known_read(trust->known_path.c_str(), &trust->known, err) < 0)
    return -1;
  return FindManagerKey(opt, trust, err);
}

void trust_learn(Trust* trust, const char* host, int port, const KeyPin& pin) {
  KnownAgent a;
  a.host = host;
  a.port = port;
  a.pin = pin;
  trust->learned.push_back(std::move(a));
}

int trust_save(Trust* trust) {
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
  if (trust->learned.size() == 1) {
    const KnownAgent& a = trust->learned[0];
    std::string line = known_line(a.host, a.port, a.pin);
    line.pop_back();
    fprintf(stderr, "agentctl: %s %s in %s\n", added == 1 ? "recorded" : "already had",
            line.c_str(), trust->known_path.c_str());
  } else {
    fprintf(stderr, "agentctl: recorded the keys of %d new agents in %s\n", added,
            trust->known_path.c_str());
  }
  trust->learned.clear();
  return 0;
}

int make_manager_key(const Options& opt) {
  std::string dir = opt.key_dir != nullptr ? opt.key_dir : ConfigFolder();
  if (dir.empty()) {
    fprintf(stderr, "agentctl: no home folder for the key: use --key-dir DIR\n");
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
  printf("%s\n", fingerprint);
  return 0;
}
