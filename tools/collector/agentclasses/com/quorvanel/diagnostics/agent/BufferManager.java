package com.quorvanel.diagnostics.agent;

/** Event buffers of the agent library: one per event, from request to release or revert. */
public final class BufferManager {
    private BufferManager() {
    }

    /** A buffer holding the event type, or 0 when none can be had. */
    public static native long requestBuffer(int eventType);

    /** Commits the event for sending. */
    public static native void releaseBuffer(long buffer);

    /** Drops the event. */
    public static native void revertBuffer(long buffer);
}
