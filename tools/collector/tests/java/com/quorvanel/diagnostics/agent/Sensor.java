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
}
