// The remote-agent launcher program: everything is in apps::launcherMain.
#include "launcher/apps/ZAgentLauncher.h"

int main(int argc, char** argv) { return apps::launcherMain(argc, argv); }
