package com.quorvanel.diagnostics.agent;

/** Thrown by the EventBuffer natives when no further chunk is available for an event. */
public class BufferOverflowException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public BufferOverflowException(String message) {
        super(message);
    }
}
