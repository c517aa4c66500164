// What each process of the agent shows in ps ("agent: listener", "agent:
// session 10.0.0.7"), written over the program's own argument space, as
// OpenSSH's setproctitle does on Linux.
#pragma once

/// Takes the room of the arguments and, right after them, of the
/// environment (whose strings move to the heap first, so getenv goes on
/// working). Call once, first thing in main, with main's argc and argv;
/// returns a copy of argv on the heap, for the program to use from then on
/// (the original's strings become the title), or argv itself when no copy
/// could be made (and then no title is ever written).
char** init_process_title(int argc, char** argv);

/// The copy init_process_title returned (null before it): the program's
/// arguments for its whole life.
extern char** process_arguments;

/// Shows "agent: " and the formatted text as the process's command line,
/// cut to the room there is; does nothing before init_process_title.
void set_process_title(const char* format, ...) __attribute__((format(printf, 1, 2)));
