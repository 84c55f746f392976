package com.quorvanel.diagnostics.agent;

/** What the native agent tells the Java side at start: set through JNI before the agent starts. */
public final class BootstrapAgent {
    public static int agentConsoleLogLevel = -1;
    public static int agentLogfileLogLevel = -1;
    public static long tickFrequency = -1L;
    public static boolean enforcepci = false;
    public static int agentId = -1;
    public static int nativeAgentVersionMajor = -1;
    public static int nativeAgentVersionMinor = -1;
    public static int nativeAgentVersionRevision = -1;
    public static int nativeAgentVersionBuild = -1;

    private BootstrapAgent() {
    }
}
