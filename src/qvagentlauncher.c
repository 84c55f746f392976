/* The launcher program: everything is in agentMain. Installed as qvhostagent, qvwsagent or
   qvzagent, it runs the agent service of that name. */
int agentMain(int argc, char** argv);

int main(int argc, char** argv) { return agentMain(argc, argv); }
