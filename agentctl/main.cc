// agentctl: the manager's command-line client for the agent.
#include <string.h>

#include <cstdio>

#include "agentctl/args.h"
#include "agentctl/command.h"
#include "agentctl/fleet.h"
#include "agentctl/interrupt.h"
#include "agentctl/single.h"
#include "agentctl/trust.h"
#include "common/version.h"

int main(int argc, char** argv) {
  Options opt;
  char err[256];
  if (parse_args(argc, argv, &opt, err) != 0) {
    fprintf(stderr, "agentctl: %s\nTry 'agentctl --help'.\n", err);
    return 2;
  }
  if (opt.help) {
    print_usage(stdout);
    return 0;
  }
  if (opt.version) {
    printf("agentctl %s\n", kAgentVersion);
    return 0;
  }
  // Key creation and forgetting an agent return before the interrupt handlers are installed, so
  // they run with the default signal actions.
  if (opt.make_key) return make_manager_key(opt);
  if (opt.forget != nullptr) return forget_agent(opt);
  if (install_interrupt_handlers() != 0) {
    perror("agentctl: sigaction");
    return 2;
  }
  // A session returns here and never builds a command text.
  if (opt.session) return run_session(opt);
  char command[kCommandTextSize];
  int rc = make_command(opt, command, err);
  if (rc < 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  // A hosts file sends the same command to every listed agent; without one, a single agent gets
  // it.
  rc = opt.hosts_file != nullptr ? run_fleet(opt, command) : run_single(opt, command);
  // explicit_bzero wipes the command buffer even though it is never read again.
  explicit_bzero(command, sizeof command);
  return rc;
}
