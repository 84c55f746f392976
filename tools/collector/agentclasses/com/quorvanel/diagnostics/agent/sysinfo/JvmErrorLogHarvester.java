package com.quorvanel.diagnostics.agent.sysinfo;

import java.io.File;
import java.lang.management.ManagementFactory;

/**
 * The virtual machine's error logs that the collector may fetch: the files in
 * {@link #errorLogFilenames} when set, otherwise this process's hs_err_pid file in the working
 * directory when it exists.
 */
public final class JvmErrorLogHarvester {
    public static volatile String[] errorLogFilenames;

    private JvmErrorLogHarvester() {
    }

    public static String[] getErrorLogFilenames() {
        String[] names = errorLogFilenames;
        if (names != null) {
            return names;
        }
        String runtime = ManagementFactory.getRuntimeMXBean().getName();
        int at = runtime.indexOf('@');
        File file = new File(System.getProperty("user.dir"), "hs_err_pid" + (at > 0 ? runtime.substring(0, at) : runtime) + ".log");
        return file.isFile() ? new String[] {file.getPath()} : new String[0];
    }
}
