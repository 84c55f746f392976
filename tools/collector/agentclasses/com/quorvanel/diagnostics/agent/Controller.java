package com.quorvanel.diagnostics.agent;

import java.nio.ByteBuffer;

/**
 * The Java side of the controller channel: the native controller passes the collector's commands
 * here. This one records each call, so that a test can see what arrived, and answers
 * {@link #result} for {@link #resultCommand} and 200 for the others; a command whose value is
 * {@link #THROWING_VALUE} throws. The server id (command 63) also goes to the sensor helper.
 */
public final class Controller {
    /** The value that makes handleCommand throw. */
    public static final int THROWING_VALUE = -1;
    /** The collector's server id, which the trace tags of outgoing calls carry. */
    static final int COMMAND_SERVER_ID = 63;

    /** What handleCommand answers for resultCommand. */
    public static volatile int resultCommand;
    public static volatile int result = 200;
    public static volatile int calls;
    public static volatile int lastCommand;
    public static volatile int lastValue;
    /** The payload's remaining bytes, or null for a null buffer. */
    public static volatile byte[] lastPayload;

    private Controller() {
    }

    public static synchronized int handleCommand(int command, int value, ByteBuffer payload) {
        calls++;
        lastCommand = command;
        lastValue = value;
        if (payload == null) {
            lastPayload = null;
        } else {
            byte[] bytes = new byte[payload.remaining()];
            payload.duplicate().get(bytes);
            lastPayload = bytes;
        }
        if (command == COMMAND_SERVER_ID) {
            Sensor.setServerId(value);
        }
        if (value == THROWING_VALUE) {
            throw new IllegalStateException("command " + command + " refused");
        }
        return command == resultCommand ? result : 200;
    }
}
