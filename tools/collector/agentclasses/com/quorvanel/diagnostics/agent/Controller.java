package com.quorvanel.diagnostics.agent;

import java.nio.ByteBuffer;

/** The collector's commands that the native controller forwards to the Java side. */
public final class Controller {
    private Controller() {
    }

    /** Handles command with its value and payload; the reply status. */
    public static int handleCommand(int command, int value, ByteBuffer payload) {
        return 400;
    }
}
