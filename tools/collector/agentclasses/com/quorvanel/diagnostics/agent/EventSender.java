package com.quorvanel.diagnostics.agent;

/**
 * The Java side's metric events: the native metrics timer calls addEvents every tick. This one
 * counts the calls and keeps the calling thread's name; with {@link #fail} set it throws.
 */
public final class EventSender {
    public static volatile int calls;
    public static volatile String lastThread;
    public static volatile boolean fail;

    private EventSender() {
    }

    public static synchronized void addEvents() {
        calls++;
        lastThread = Thread.currentThread().getName();
        if (fail) {
            throw new IllegalStateException("metric events refused");
        }
    }

    public static synchronized int getRuns() {
        return calls;
    }
}
