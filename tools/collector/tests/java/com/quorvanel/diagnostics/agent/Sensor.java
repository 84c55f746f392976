package com.quorvanel.diagnostics.agent;

/** The sensor helper as instrumented code sees it, printing each call instead of writing events. */
public final class Sensor {
    private Sensor() {
    }

    public static void enter(long methodId) {
        System.out.println("enter " + methodId);
    }

    public static void exit() {
        System.out.println("exit");
    }

    public static void acceptIncomingTag(String value) {
        System.out.println("incoming " + value);
    }

    /** Marks the message's first byte, as the real helper writes its tag there. */
    public static void tagOutgoingBytes(byte[] message) {
        System.out.println("outgoing " + message.length);
        message[0] = 'T';
    }
}
