// A stand-in for the OSGi launcher jar the launcher starts: writes its arguments, one a line, to
// the file named by the property qv.test.args, sleeps qv.test.sleep milliseconds (default 0) and
// ends with the code of qv.test.exit (default 0).
package org.eclipse.equinox.launcher;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

public final class Main {
    public static void main(String[] args) throws IOException, InterruptedException {
        String file = System.getProperty("qv.test.args");
        if (file != null) {
            StringBuilder text = new StringBuilder();
            for (String arg : args) text.append(arg).append('\n');
            text.append("area=").append(System.getProperty("osgi.configuration.area", "")).append('\n');
            Files.write(Paths.get(file), text.toString().getBytes(StandardCharsets.UTF_8));
        }
        Thread.sleep(Long.getLong("qv.test.sleep", 0L));
        System.exit(Integer.getInteger("qv.test.exit", 0));
    }
}
