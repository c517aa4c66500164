#include "agent/startup.h"

int main(int argc, char** argv) { return AgentMain(argc, argv); }
