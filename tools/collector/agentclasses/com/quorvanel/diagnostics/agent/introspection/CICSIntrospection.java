package com.quorvanel.diagnostics.agent.introspection;

/** The CICS calls of the Java side; this platform has no CICS. */
public final class CICSIntrospection {
    private CICSIntrospection() {
    }

    public static native int endPath();

    public static native int startLinkedPath(byte[] tag);
}
