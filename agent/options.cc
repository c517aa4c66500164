#include "agent/options.h"

#include <unistd.h>

#include <cstdio>

#include "common/globals.h"
#include "common/strings.h"
#include "common/version.h"
#include "log/log.h"
#include "registry/lookup.h"

void PrintVersion() {
  printf("QELV client agent Ver. %s - build %s\n", kAgentVersion, kAgentBuild);
  printf("%s\n", kMakerNotice);
}

void PrintBuild() { printf("%s", kAgentBuild); }

void PrintUsage() {
  // The usage text users and their scripts know, "[]-n port]" included.
  static constexpr const char* kLines[] = {
      ("\nUsage: agent [-p manager][-t timeout][-l logfile][-F facility][-P Priority][-L "
       "level][-u user][]-n port][-d]|[-v|-h]\n"),
      "\t-p manager  : get manager password\n",
      "\t-t timeout  : command timeout (second)\n",
      "\t-l logfile  : logging file name, set 'syslog' to Syslog\n",
      "\t-F Facility : set syslog facility\n",
      "\t-P Priority : set syslog priority\n",
      "\t-L level    : set logging level\n",
      "\t-u user     : set exec user(default: root)\n",
      "\t-n port     : listen port(default: 505)\n",
      "\t-d : not daemon mode\n",
      "\t-v : display version\n",
      "\t-h : display this messages\n",
  };
  for (const char* line : kLines) fputs(line, stdout);
}

int ParseOptions(int argc, char** argv, StartupSettings* settings) {
  opterr = 0;
  optind = 0;  // full reset, so the parser can be run more than once
  int c;
  while ((c = getopt(argc, argv, kAgentOptions)) != -1) {
    switch (c) {
      case 'v':
        PrintVersion();
        return 0;
      case 'h':
        PrintVersion();
        PrintUsage();
        return 0;
      case 'b':
        PrintBuild();
        return 0;
      case 'p':
        print_manager_password(optarg);
        return 0;
      case 'd':
        settings->daemon = false;
        break;
      case 't':
        command_timeout = parse_int(optarg);
        if (command_timeout < 0 || command_timeout > 86400) command_timeout = 3600;
        break;
      case 'l':
        settings->log_target = optarg;
        break;
      case 'F':
        facility_name = optarg;
        break;
      case 'P':
        priority_name = optarg;
        break;
      case 'L':
        log_mask = parse_int(optarg);
        break;
      case 'u':
        settings->user = optarg;
        break;
      case 'n':
        settings->port = parse_int(optarg);
        break;
      default:
        fprintf(stderr, "agent: Invalid option %c\n", c);
        PrintUsage();
        return 0;
    }
  }
  return -1;
}
