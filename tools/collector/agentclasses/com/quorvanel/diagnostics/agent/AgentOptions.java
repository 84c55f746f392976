package com.quorvanel.diagnostics.agent;

import java.util.HashMap;
import java.util.Map;

/** The agent options the native agent publishes to the Java side. */
public final class AgentOptions {
    private static final Map<String, String> OPTIONS = new HashMap<String, String>();
    private static int deprecatedPropertyReads = 0;

    private AgentOptions() {
    }

    public static synchronized void publishAgentOption(String name, String value) {
        OPTIONS.put(name, value);
    }

    /** Reads the options that older agents took from system properties of the same name. */
    public static synchronized void initAgentOptionsWithDeprecatedSystemProperties() {
        deprecatedPropertyReads++;
    }

    /** The published value of name, or null. */
    public static synchronized String get(String name) {
        return OPTIONS.get(name);
    }

    public static synchronized int getDeprecatedPropertyReads() {
        return deprecatedPropertyReads;
    }
}
