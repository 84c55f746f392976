package com.quorvanel.diagnostics.agent;

import java.nio.ByteBuffer;
import java.util.BitSet;

/** Clocks, counters, properties, logging and helpers of the agent library. */
public final class AgentNative {
    private AgentNative() {
    }

    public static native int getLoadedClassesJVMPI();

    public static native long getUnloadedClassesJVMPI();

    public static native long getTotalLoadedClassesJVMPI();

    public static native long getGCActivationsJVMPI();

    public static native long getGCCollectionTimeJVMPI();

    public static native long tickCount();

    public static native long getConnectTickCount();

    public static native long getConnectTimeStamp();

    public static native long getTickFrequency();

    public static native int getLibraryStatus();

    public static native long getCurrentThreadCpuTime();

    public static native boolean isGettingThreadCpuTimeExpensive();

    public static native int getCurrentThreadCount();

    public static native void logNative(int level, String text);

    public static native void setNativeLoglevels(int consoleLevel, int fileLevel);

    public static native void setProcessPerformanceSubscriptions(BitSet measures);

    public static native int getAbiBits();

    public static native String getOperatingSystem();

    public static native String getArchitecture();

    public static native String getNativeProperty(String key);

    public static native void setNativePropertiesNative(String[] keys, String[] values);

    public static native boolean startWeakRefDump();

    public static native void writeWeakRefDump(byte[] data, long value);

    public static native void finishWeakRefDump();

    public static native boolean isInstrumentorConnected();

    public static native void sendMetricBrowseData(ByteBuffer data, int length);

    public static native void sendStartMetricBrowse(int kind, int itemCount);

    public static native void sendEndMetricBrowse();

    public static native void sendAbortMetricBrowse(byte reason);

    public static native void logOff();

    public static native void startThreadSampling(int transactionId);

    public static native void stopThreadSampling(int transactionId);

    public static native String[] getSudStackTraceElement(int skipCount);

    public static native ThreadGroup getQuorVanelThreadGroup();

    public static native void setThreadName(Thread thread, String name);

    public static native void defineAdditionalAgentClass(ClassLoader loader, String name);

    public static native void publishGcNames(String names);

    public static native void fakeLoadClass(byte[] classBytes);

    public static native void updateTransactionStacks(int count, long records, long sampler);
}
