package com.quorvanel.diagnostics.agent.introspection;

/** The Java side's start, called by the native agent once its natives are registered. */
public final class Introspection {
    private static volatile boolean started = false;

    private Introspection() {
    }

    public static void startAgent() {
        started = true;
    }

    public static boolean isStarted() {
        return started;
    }
}
