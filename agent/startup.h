#pragma once

/// The agent's entry: reads the command line and runs the daemon. Returns
/// the exit status.
int AgentMain(int argc, char** argv);
