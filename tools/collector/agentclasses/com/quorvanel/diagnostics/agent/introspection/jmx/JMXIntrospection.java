package com.quorvanel.diagnostics.agent.introspection.jmx;

/** Remembers the controller's command thread, which the JMX collection must not monitor. */
public final class JMXIntrospection {
    public static volatile Thread agentControlStreamThread;

    private JMXIntrospection() {
    }

    public static void setAgentControlStreamThread() {
        agentControlStreamThread = Thread.currentThread();
    }
}
