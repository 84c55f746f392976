package com.quorvanel.diagnostics.agent;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * What instrumented methods call at entry and exit. The outermost entry of a thread starts a
 * root path (StartRootPath), or a path continuing a caller's (StartPath) when a web server in
 * front forwarded its tag (acceptIncomingTag); every entry and exit writes MethodEntry and
 * MethodExit, and the outermost exit ends the path (EndPath); a call that leaves the process
 * inside a path gets InsertLink and the tag to pass along. Each of these events but StartPath is
 * one native call, in which the agent also takes the serial number and the tick count; StartPath
 * goes through BufferManager and EventBuffer. An event that finds no buffer is counted by the
 * agent.
 *
 * A path whose start could not be written is blocked: its later entries, exits, links and its
 * end are not sent but counted in the path's skipped count, which goes to the next ping when the
 * path ends. The collector thus receives whole paths only, and the skipped path count (the
 * starts) covers each blocked path's events.
 */
public final class Sensor {
    static final int START_ROOT_PATH = 38;
    static final int START_PATH = 39;
    private static final short TEXT_TAG = 367;
    private static final int TAG_SIZE = 30;

    /** Taken by every path's first entry, on any thread: a lock would make those threads wait. */
    private static final AtomicInteger NEXT_TAG_ID = new AtomicInteger(1);
    /** The collector's server id, as command 63 sets it; 0 until then, as in the agent. */
    private static volatile int serverId;
    private static volatile int agentId = -1;

    /**
     * Per thread: the path's tag id, its outgoing calls so far, the serial numbers of the open
     * methods; whether its start could not be sent, and its events not sent since.
     */
    private static final class Path {
        int tagId;
        int sequence;
        int depth;
        int[] serials = new int[16];
        boolean blocked;
        int skipped;
        /** A caller's tag for the next path of this thread: agent id, tag id, sequence, origin agent and tag. */
        int[] incoming;
    }

    private static final ThreadLocal<Path> PATHS = new ThreadLocal<Path>() {
        @Override
        protected Path initialValue() {
            return new Path();
        }
    };

    private Sensor() {
    }

    private static int newTagId() {
        return NEXT_TAG_ID.getAndIncrement();
    }

    public static void enter(long methodId) {
        Path path = PATHS.get();
        if (path.depth == 0) {
            path.tagId = newTagId();
            path.sequence = 0;
            path.skipped = 0;
            int[] caller = path.incoming;
            path.incoming = null;
            path.blocked = caller != null ? !startPath(path.tagId, caller) : !startRootPath(path.tagId);
        }
        if (path.blocked) {
            // Only the depth is kept, so that the path's end is found.
            path.depth++;
            path.skipped++;
            return;
        }
        if (path.depth == path.serials.length) {
            int[] grown = new int[path.depth * 2];
            System.arraycopy(path.serials, 0, grown, 0, path.depth);
            path.serials = grown;
        }
        path.serials[path.depth++] = EventSenderNative.enterMethodNative(methodId, path.tagId, 0);
    }

    public static void exit() {
        Path path = PATHS.get();
        if (path.depth == 0) {
            return;
        }
        if (path.blocked) {
            path.depth--;
            path.skipped++;
            if (path.depth == 0) {
                path.skipped++;  // the path's end
                EventSenderNative.addSkippedPathNative(path.tagId, path.skipped);
                path.blocked = false;
            }
            return;
        }
        int serial = path.serials[--path.depth];
        EventSenderNative.exitMethodNative(serial, 0);
        if (path.depth == 0) {
            endPath(path.tagId);
        }
    }

    /**
     * For a call that leaves the process inside a path: writes InsertLink and returns the binary
     * trace tag that the callee continues from (version 1, size 30, then big-endian the server
     * id, agent id, tag id, sequence number, origin agent id, origin tag id and link kind; the
     * agent id is the agent's "agent.id" property, -1 without one). Null outside a path, and in
     * a blocked one (the callee would continue a path the collector never received).
     */
    public static byte[] linkOutgoingCall() {
        Path path = PATHS.get();
        if (path.depth == 0) {
            return null;
        }
        if (path.blocked) {
            path.skipped++;
            return null;
        }
        EventSenderNative.addInsertLinkEvent(path.tagId, 0, (byte) 0);
        int agent = agentId();
        int[] numbers = {serverId, agent, path.tagId, ++path.sequence, agent, path.tagId, 0};
        byte[] tag = new byte[TAG_SIZE];
        tag[0] = 1;
        tag[1] = TAG_SIZE;
        for (int i = 0; i < numbers.length; i++) {
            for (int b = 0; b < 4; b++) {
                tag[2 + 4 * i + b] = (byte) (numbers[i] >>> (24 - 8 * b));
            }
        }
        return tag;
    }

    /**
     * For an outgoing call whose message leads with room for the trace tag: links the call
     * (linkOutgoingCall) and writes the tag into the message's first 30 bytes. Outside a path,
     * in a blocked one, or for a shorter message the message stays as it is.
     */
    public static void tagOutgoingBytes(byte[] message) {
        if (message == null || message.length < TAG_SIZE) {
            return;
        }
        byte[] tag = linkOutgoingCall();
        if (tag != null) {
            System.arraycopy(tag, 0, message, 0, TAG_SIZE);
        }
    }

    /**
     * The trace tag header of the request this thread is about to serve, null for none
     * ("FW1;server;agent;tag;sequence;origin agent;origin tag;flags"): the thread's next path
     * continues the caller's (StartPath) instead of starting a root path. Outside a path every
     * call replaces what an earlier one left, so that a request without the header (or with one
     * that does not read as such a tag) starts a root path even on a thread whose previous
     * request started none; inside a path the call is ignored.
     */
    public static void acceptIncomingTag(String value) {
        Path path = PATHS.get();
        if (path.depth != 0) {
            return;
        }
        path.incoming = null;
        if (value == null || !value.startsWith("FW1;")) {
            return;
        }
        String[] fields = value.substring(4).split(";");
        if (fields.length < 6) {
            return;
        }
        int[] numbers = new int[5];
        try {
            for (int i = 0; i < numbers.length; i++) {
                numbers[i] = Integer.parseInt(fields[i + 1].trim());
            }
        } catch (NumberFormatException e) {
            return;
        }
        path.incoming = numbers[0] == -1 ? null : numbers;
    }

    static void setServerId(int id) {
        serverId = id;
    }

    private static int agentId() {
        int id = agentId;
        if (id == -1) {
            String text = AgentNative.getNativeProperty("agent.id");
            try {
                id = text == null ? -1 : (int) Long.parseLong(text.trim(), 16);
            } catch (NumberFormatException e) {
                id = -1;
            }
            agentId = id;
        }
        return id;
    }

    /** False when the start could not be written (the agent counts it as a skipped path). */
    private static boolean startRootPath(int tagId) {
        return EventSenderNative.startRootPathNative(tagId);
    }

    /** A path that continues a caller's; false when its start could not be written. */
    private static boolean startPath(int tagId, int[] caller) {
        long buffer = BufferManager.requestBuffer(START_PATH);
        if (buffer == 0) {
            EventSenderNative.incrementSkippedEvents(START_PATH);
            return false;
        }
        try {
            // The tag, the caller's agent and tag, the hop (the caller's sequence), the origin.
            EventBuffer.putInt3(buffer, tagId, caller[0], caller[1]);
            EventBuffer.putInt3(buffer, caller[2], caller[3], caller[4]);
            EventBuffer.put(buffer, (byte) 0);
            EventBuffer.putInt(buffer, 0);
            EventBuffer.putShort(buffer, TEXT_TAG);
            EventBuffer.putInt(buffer, 0);
            EventBuffer.putLong(buffer, AgentNative.tickCount());
            EventBuffer.putInt(buffer, 0);
            BufferManager.releaseBuffer(buffer);
            return true;
        } catch (BufferOverflowException e) {
            BufferManager.revertBuffer(buffer);
            EventSenderNative.incrementSkippedEvents(START_PATH);
            return false;
        }
    }

    private static void endPath(int tagId) {
        EventSenderNative.addEndPathEventNative(tagId, 0, 0);
    }
}
