// The properties probe the launcher runs with its Java VM: prints name=value for each system
// property named on the command line.
public final class QvProperties {
    public static void main(String[] names) {
        for (String name : names) {
            System.out.println(name + "=" + System.getProperty(name, ""));
        }
    }
}
