package com.quorvanel.diagnostics.agent;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;

/**
 * The Java side's metric events: the native metrics timer calls addEvents every tick. This one
 * counts the calls and keeps the calling thread's name; with {@link #fail} set it throws.
 * Otherwise it sends the virtual machine's figures as one Metrics event (type 94: a flag byte 0,
 * the entry count, then per entry an int32 metric id and an int64 value), with the ids below,
 * which the collector stand-in's report names. With the system property "qvstandin.jvmmetrics"
 * set to "off" the calls are only counted: the first reading of the management beans initialises
 * the JVM's management, which a short program pays for at its exit, and the start-up benchmark
 * shows that cost of these classes apart from the agent's.
 */
public final class EventSender {
    static final int METRICS = 94;
    static final int HEAP_USED = 1;
    static final int HEAP_COMMITTED = 2;
    static final int NON_HEAP_USED = 3;
    static final int LIVE_THREADS = 4;
    static final int LOADED_CLASSES = 5;
    static final int COLLECTIONS = 6;
    static final int COLLECTION_MILLISECONDS = 7;

    public static volatile int calls;
    public static volatile String lastThread;
    public static volatile boolean fail;
    static final boolean JVM_METRICS = !"off".equals(System.getProperty("qvstandin.jvmmetrics"));

    private EventSender() {
    }

    public static synchronized void addEvents() {
        // The thread first: a reader that sees the new count then sees its thread too.
        lastThread = Thread.currentThread().getName();
        calls++;
        if (fail) {
            throw new IllegalStateException("metric events refused");
        }
        if (!JVM_METRICS) {
            return;
        }
        try {
            sendMetrics();
        } catch (UnsatisfiedLinkError e) {
            // No agent has registered the natives: there is nobody to send to.
        }
    }

    public static synchronized int getRuns() {
        return calls;
    }

    private static void sendMetrics() {
        MemoryMXBean memory = ManagementFactory.getMemoryMXBean();
        long collections = 0;
        long collectionTime = 0;
        for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
            collections += Math.max(0, collector.getCollectionCount());
            collectionTime += Math.max(0, collector.getCollectionTime());
        }
        long[] metrics = {
            HEAP_USED, memory.getHeapMemoryUsage().getUsed(),
            HEAP_COMMITTED, memory.getHeapMemoryUsage().getCommitted(),
            NON_HEAP_USED, memory.getNonHeapMemoryUsage().getUsed(),
            LIVE_THREADS, ManagementFactory.getThreadMXBean().getThreadCount(),
            LOADED_CLASSES, ManagementFactory.getClassLoadingMXBean().getLoadedClassCount(),
            COLLECTIONS, collections,
            COLLECTION_MILLISECONDS, collectionTime,
        };
        long buffer = BufferManager.requestBuffer(METRICS);
        if (buffer == 0) {
            EventSenderNative.incrementSkippedEvents(METRICS);
            return;
        }
        try {
            EventBuffer.put(buffer, (byte) 0);
            EventBuffer.putInt(buffer, metrics.length / 2);
            for (int i = 0; i < metrics.length; i += 2) {
                EventBuffer.putInt(buffer, (int) metrics[i]);
                EventBuffer.putLong(buffer, metrics[i + 1]);
            }
            BufferManager.releaseBuffer(buffer);
        } catch (BufferOverflowException e) {
            BufferManager.revertBuffer(buffer);
        }
    }
}
