package com.quorvanel.diagnostics.agent;

/** The Java side's view of the agent's state. */
public final class Agent {
    /** Cleared by the native agent when it disables instrumentation. */
    public static volatile boolean instrumentationEnabled = true;

    private Agent() {
    }
}
