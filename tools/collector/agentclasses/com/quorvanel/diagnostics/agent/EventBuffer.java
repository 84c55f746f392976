package com.quorvanel.diagnostics.agent;

/**
 * Writes the fields of one event into the buffer that BufferManager.requestBuffer handed out
 * (big-endian values, zigzag varints). A write that finds no further chunk throws
 * BufferOverflowException; the caller then reverts the buffer.
 */
public final class EventBuffer {
    private EventBuffer() {
    }

    public static native void put(long buffer, byte value);

    public static native void put2(long buffer, byte a, byte b);

    public static native void put3(long buffer, byte a, byte b, byte c);

    public static native void putShort(long buffer, short value);

    public static native void putChar(long buffer, char value);

    public static native void putInt(long buffer, int value);

    public static native void putInt2(long buffer, int a, int b);

    public static native void putInt3(long buffer, int a, int b, int c);

    public static native void putVarInt(long buffer, int value);

    public static native void putVarInt2(long buffer, int a, int b);

    public static native void putVarUInt(long buffer, int value);

    public static native void putLong(long buffer, long value);

    public static native void putLong2(long buffer, long a, long b);

    public static native void putFloat(long buffer, float value);

    public static native void putDouble(long buffer, double value);

    public static native void skip(long buffer, int length);

    /** Reserves four bytes and returns their address for fixupInt. */
    public static native long skipInt(long buffer);

    /** Stores the value big-endian at an address that skipInt returned. */
    public static native void fixupInt(long address, int value);

    public static native void putStackTrace(long buffer, int frameLimit);
}
