package com.quorvanel.diagnostics.agent;

import java.util.HashMap;
import java.util.Map;

/** The debug flags the native agent publishes to the Java side. */
public final class DebugFlags {
    private static final Map<String, String> FLAGS = new HashMap<String, String>();

    private DebugFlags() {
    }

    public static synchronized void publishAgentOption(String name, String value) {
        FLAGS.put(name, value);
    }

    /** The published value of name, or null. */
    public static synchronized String get(String name) {
        return FLAGS.get(name);
    }
}
