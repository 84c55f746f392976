package com.quorvanel.diagnostics.agent;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * The Java side's view of the agent's state, and the agent instance the native controller calls.
 * The instance answers with the values in its static fields and records what it was given, so
 * that a test can script and check it.
 */
public final class Agent implements AgentInterface {
    /** Cleared by the native agent when it disables instrumentation. */
    public static volatile boolean instrumentationEnabled = true;

    private static final Agent INSTANCE = new Agent();
    private static final List<String> introspectingThreads = new ArrayList<String>();

    /** The answers of the measure-tag calls (null allowed). */
    public static volatile String probeResult;
    public static volatile String measureTagValue;
    public static volatile byte[] allMeasureTags;
    public static volatile byte[] baseMeasureTags;
    public static volatile byte[] subMeasureTags;
    /** The payload's bytes of the last measure-tag call (null for a null buffer). */
    public static volatile byte[] lastMeasurePayload;
    /** The memory figures; below 0 the runtime's own. */
    public static volatile long freeMemory = -1;
    public static volatile long totalMemory = -1;
    public static volatile int liveObjectWrites;
    public static volatile int connects;
    public static volatile boolean lastConnectAfterLoss;
    public static volatile int disconnects;
    /** Metric browsing: the calls, the last kind; with browseAnswers each call is answered on a thread of its own. */
    public static volatile int browseCalls;
    public static volatile int lastBrowseKind = -1;
    public static volatile int cancelCalls;
    public static volatile boolean browseAnswers;
    /** With weakRefDumpBytes set, writeLiveObjects writes them as one weak-reference dump. */
    public static volatile byte[] weakRefDumpBytes;

    private Agent() {
    }

    public static AgentInterface getInstance() {
        return INSTANCE;
    }

    /** Marks the calling thread as one of the agent's own. */
    public static void setCurrentThreadIntrospecting() {
        synchronized (introspectingThreads) {
            introspectingThreads.add(Thread.currentThread().getName());
        }
    }

    public static boolean isIntrospecting(String threadName) {
        synchronized (introspectingThreads) {
            return introspectingThreads.contains(threadName);
        }
    }

    private static void record(ByteBuffer payload) {
        if (payload == null) {
            lastMeasurePayload = null;
            return;
        }
        byte[] bytes = new byte[payload.remaining()];
        payload.duplicate().get(bytes);
        lastMeasurePayload = bytes;
    }

    /** Null for a call without payload. */
    public String probeMeasure(ByteBuffer payload) {
        record(payload);
        return payload != null ? probeResult : null;
    }

    public byte[] getAllMeasureTags() {
        lastMeasurePayload = null;
        return allMeasureTags;
    }

    public byte[] getBaseMeasureTags(ByteBuffer payload) {
        record(payload);
        return baseMeasureTags;
    }

    public byte[] getSubMeasureTags(ByteBuffer payload) {
        record(payload);
        return subMeasureTags;
    }

    public String getMeasureTagValue(ByteBuffer payload) {
        record(payload);
        return measureTagValue;
    }

    public synchronized void writeLiveObjects() {
        liveObjectWrites++;
        byte[] bytes = weakRefDumpBytes;
        if (bytes != null && AgentNative.startWeakRefDump()) {
            AgentNative.writeWeakRefDump(bytes, bytes.length);
            AgentNative.finishWeakRefDump();
        }
    }

    public synchronized void browseMetrics(final int kind) {
        browseCalls++;
        lastBrowseKind = kind;
        if (!browseAnswers) {
            return;
        }
        Thread answer = new Thread("qvbrowse") {
            public void run() {
                answerBrowse(kind);
            }
        };
        answer.setDaemon(true);
        answer.start();
    }

    /** One object description without counters or instances, named "Memory". */
    public static void answerBrowse(int kind) {
        byte[] name = {'M', 'e', 'm', 'o', 'r', 'y'};
        ByteBuffer data = ByteBuffer.allocateDirect(1 + 6 + name.length + 8);
        data.put((byte) 6).putShort((short) 1209).putInt(name.length).put(name).putInt(0).putInt(0);
        AgentNative.sendStartMetricBrowse(kind, 1);
        AgentNative.sendMetricBrowseData(data, data.position());
        AgentNative.sendEndMetricBrowse();
    }

    public synchronized void cancelBrowseMetrics() {
        cancelCalls++;
    }

    public long getFreeMemory() {
        return freeMemory >= 0 ? freeMemory : Runtime.getRuntime().freeMemory();
    }

    public long getTotalMemory() {
        return totalMemory >= 0 ? totalMemory : Runtime.getRuntime().totalMemory();
    }

    public synchronized void controlChannelConnected(boolean afterLoss) {
        connects++;
        lastConnectAfterLoss = afterLoss;
    }

    public synchronized void controlChannelDisconnected() {
        disconnects++;
    }
}
