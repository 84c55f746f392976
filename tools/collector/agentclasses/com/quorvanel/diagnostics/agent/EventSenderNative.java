package com.quorvanel.diagnostics.agent;

/** Whole link, path and method events written by the agent library in one call each. */
public final class EventSenderNative {
    private EventSenderNative() {
    }

    public static native boolean addInsertLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId);

    public static native boolean addInsertLinkEvent(int tagId, int entryTagHopCount, int exitTagHopCount,
            byte taggingSensorId);

    public static native boolean addInsertAsyncLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId);

    public static native boolean addInsertAsyncLinkEvent(int tagId, int entryTagHopCount, int exitTagHopCount,
            byte taggingSensorId);

    public static native boolean addEndPathEventNative(int tagId, int skippedEvents, int flags);

    public static native boolean addInsertCustomLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId,
            boolean linkType, byte[] customTag);

    public static native void incrementSkippedEvents(int eventType);

    /** The end of a path that was not sent: its skipped events go to the next ping. */
    public static native void addSkippedPathNative(int tagId, int skippedEvents);

    public static native boolean addMethodEntryEventNative(long methodId, int serialNo, long tickCount, long cpuTime,
            int tagId, int tagHopCount);

    public static native boolean addMethodExitNative(int serialNo, long tickCount, long cpuTime, int tagHopCount);

    public static native int nextSerialNo();

    /**
     * A method's entry in one call: the agent takes the serial number and the tick count itself
     * (CPU time 0) and returns the serial number, which the exit passes back.
     */
    public static native int enterMethodNative(long methodId, int tagId, int tagHopCount);

    /** A method's exit in one call, with the agent's tick count (CPU time 0). */
    public static native boolean exitMethodNative(int serialNo, int tagHopCount);

    /**
     * A root path's start (StartRootPath) in one call, with the agent's tick count; false, and
     * counted as a skipped path, when it could not be written.
     */
    public static native boolean startRootPathNative(int tagId);
}
