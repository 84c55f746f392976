package com.quorvanel.diagnostics.agent;

/** The Java side's periodic events, run by the native metrics timer. */
public final class EventSender {
    private static int runs = 0;

    private EventSender() {
    }

    public static synchronized void addEvents() {
        runs++;
    }

    public static synchronized int getRuns() {
        return runs;
    }
}
