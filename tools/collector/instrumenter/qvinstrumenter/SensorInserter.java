package qvinstrumenter;

import java.util.ArrayList;
import java.util.List;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.Type;
import org.objectweb.asm.commons.AdviceAdapter;

/**
 * Inserts calls of the sensor helper into the methods that a list of method-name patterns names:
 * Sensor.enter(id) at entry (in a constructor after the super or this call), Sensor.exit() before
 * every return, and a catch-all handler at the end of the method that calls Sensor.exit() and
 * rethrows, so an exception that leaves the method exits it too. Abstract, native and bridge
 * methods and static initialisers are left alone.
 *
 * Two placements carry the trace tag across processes. The servlet container's request entry,
 * HttpServlet.service(HttpServletRequest, HttpServletResponse) of the jakarta and javax APIs,
 * hands the request's tag header to Sensor.acceptIncomingTag(String) first thing, so that the
 * request's first sensed method continues the caller's path. In the methods that a second list
 * of patterns names (the application's outgoing calls), every write(byte[]) call first passes
 * its message to Sensor.tagOutgoingBytes(byte[]), which links the call and puts the outgoing
 * tag into the message's leading bytes.
 *
 * The handler's frame holds no locals (every local is assignable to TOP) and the thrown object,
 * so the class's own frames stay valid as ASM expands them and no class hierarchy is needed.
 */
final class SensorInserter {
    static final String SENSOR = "com/quorvanel/diagnostics/agent/Sensor";
    static final String TAG_HEADER = "X-quorVanel";
    private static final String[] SERVLET_PACKAGES = {"jakarta/servlet/http/", "javax/servlet/http/"};
    private static final int FIRST_VERSION_WITH_FRAMES = Opcodes.V1_6;

    /** The instrumented class file, or null when no method matched. */
    byte[] bytes;
    /** The readable names of the instrumented methods; method i has id firstId + i. */
    final List<String> methods = new ArrayList<String>();
    /** Tag placements made (request entries and outgoing writes). */
    int placements;

    private SensorInserter() {
    }

    static SensorInserter instrument(byte[] classFile, List<String> methodPatterns, long firstId) {
        return instrument(classFile, methodPatterns, new ArrayList<String>(), firstId);
    }

    static SensorInserter instrument(byte[] classFile, List<String> methodPatterns, List<String> outgoingPatterns,
                                     long firstId) {
        SensorInserter result = new SensorInserter();
        ClassReader reader = new ClassReader(classFile);
        ClassWriter writer = new ClassWriter(ClassWriter.COMPUTE_MAXS);
        reader.accept(result.new Visitor(writer, methodPatterns, outgoingPatterns, firstId), ClassReader.EXPAND_FRAMES);
        if (!result.methods.isEmpty() || result.placements > 0) {
            result.bytes = writer.toByteArray();
        }
        return result;
    }

    /** The servlet package of a container's HttpServlet class, or null for any other class. */
    static String servletPackage(String className) {
        for (String pkg : SERVLET_PACKAGES) {
            if ((pkg + "HttpServlet").equals(className)) {
                return pkg;
            }
        }
        return null;
    }

    static boolean matches(String pattern, String name) {
        StringBuilder regex = new StringBuilder();
        for (String piece : pattern.split("\\*", -1)) {
            if (regex.length() > 0) {
                regex.append(".*");
            }
            regex.append(java.util.regex.Pattern.quote(piece));
        }
        return name.matches(regex.toString());
    }

    /** service(HttpServletRequest, HttpServletResponse) of a servlet package. */
    static String requestEntryDescriptor(String servletPackage) {
        return "(L" + servletPackage + "HttpServletRequest;L" + servletPackage + "HttpServletResponse;)V";
    }

    static String readableName(String className, String method, String descriptor) {
        StringBuilder out = new StringBuilder(className.replace('/', '.')).append('.').append(method).append('(');
        Type[] arguments = Type.getArgumentTypes(descriptor);
        for (int i = 0; i < arguments.length; i++) {
            out.append(i == 0 ? "" : ", ").append(arguments[i].getClassName());
        }
        return out.append(')').toString();
    }

    private final class Visitor extends ClassVisitor {
        private final List<String> patterns;
        private final List<String> outgoing;
        private final long firstId;
        private String className;
        private boolean frames;

        Visitor(ClassVisitor next, List<String> patterns, List<String> outgoing, long firstId) {
            super(Opcodes.ASM9, next);
            this.patterns = patterns;
            this.outgoing = outgoing;
            this.firstId = firstId;
        }

        @Override
        public void visit(int version, int access, String name, String signature, String superName,
                          String[] interfaces) {
            className = name;
            frames = (version & 0xFFFF) >= FIRST_VERSION_WITH_FRAMES;
            super.visit(version, access, name, signature, superName, interfaces);
        }

        @Override
        public MethodVisitor visitMethod(int access, String name, String descriptor, String signature,
                                         String[] exceptions) {
            MethodVisitor next = super.visitMethod(access, name, descriptor, signature, exceptions);
            if ((access & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE | Opcodes.ACC_BRIDGE)) != 0
                    || "<clinit>".equals(name)) {
                return next;
            }
            // The tag placements lie nearer the writer, so that the incoming tag is taken before
            // the method's own entry starts the path.
            String servlet = servletPackage(className);
            if (servlet != null && (access & Opcodes.ACC_STATIC) == 0 && "service".equals(name)
                    && descriptor.equals(requestEntryDescriptor(servlet))) {
                next = new IncomingTagReader(next, servlet + "HttpServletRequest");
                placements++;
            }
            if (named(outgoing, name)) {
                next = new OutgoingTagWriter(next);
            }
            if (!named(patterns, name)) {
                return next;
            }
            long id = firstId + methods.size();
            methods.add(readableName(className, name, descriptor));
            return new Sensed(next, access, name, descriptor, id, frames);
        }

        private boolean named(List<String> patterns, String method) {
            for (String pattern : patterns) {
                if (matches(pattern, method)) {
                    return true;
                }
            }
            return false;
        }
    }

    /** At entry: Sensor.acceptIncomingTag(request.getHeader("X-quorVanel")). */
    private static final class IncomingTagReader extends MethodVisitor {
        private final String requestType;

        IncomingTagReader(MethodVisitor next, String requestType) {
            super(Opcodes.ASM9, next);
            this.requestType = requestType;
        }

        @Override
        public void visitCode() {
            super.visitCode();
            super.visitVarInsn(Opcodes.ALOAD, 1);
            super.visitLdcInsn(TAG_HEADER);
            super.visitMethodInsn(Opcodes.INVOKEINTERFACE, requestType, "getHeader",
                                  "(Ljava/lang/String;)Ljava/lang/String;", true);
            super.visitMethodInsn(Opcodes.INVOKESTATIC, SENSOR, "acceptIncomingTag", "(Ljava/lang/String;)V", false);
        }
    }

    /** Before every write(byte[]) call: Sensor.tagOutgoingBytes on the message. */
    private final class OutgoingTagWriter extends MethodVisitor {
        OutgoingTagWriter(MethodVisitor next) {
            super(Opcodes.ASM9, next);
        }

        @Override
        public void visitMethodInsn(int opcode, String owner, String name, String descriptor, boolean isInterface) {
            if (opcode != Opcodes.INVOKESTATIC && "write".equals(name) && "([B)V".equals(descriptor)) {
                super.visitInsn(Opcodes.DUP);
                super.visitMethodInsn(Opcodes.INVOKESTATIC, SENSOR, "tagOutgoingBytes", "([B)V", false);
                placements++;
            }
            super.visitMethodInsn(opcode, owner, name, descriptor, isInterface);
        }
    }

    private static final class Sensed extends AdviceAdapter {
        private final long id;
        private final boolean frames;
        private final Label start = new Label();
        private boolean entered;

        Sensed(MethodVisitor next, int access, String name, String descriptor, long id, boolean frames) {
            super(Opcodes.ASM9, next, access, name, descriptor);
            this.id = id;
            this.frames = frames;
        }

        @Override
        protected void onMethodEnter() {
            // Inserted code goes straight to the writer, past the adapter's own bookkeeping.
            mv.visitLdcInsn(Long.valueOf(id));
            mv.visitMethodInsn(INVOKESTATIC, SENSOR, "enter", "(J)V", false);
            mv.visitLabel(start);
            entered = true;
        }

        @Override
        protected void onMethodExit(int opcode) {
            // A throw reaches the handler below.
            if (opcode != ATHROW) {
                mv.visitMethodInsn(INVOKESTATIC, SENSOR, "exit", "()V", false);
            }
        }

        @Override
        public void visitMaxs(int maxStack, int maxLocals) {
            if (entered) {
                Label end = new Label();
                Label handler = new Label();
                mv.visitLabel(end);
                // Listed after the method's own handlers, so they keep catching first.
                mv.visitTryCatchBlock(start, end, handler, null);
                mv.visitLabel(handler);
                if (frames) {
                    mv.visitFrame(F_NEW, 0, new Object[0], 1, new Object[] {"java/lang/Throwable"});
                }
                mv.visitMethodInsn(INVOKESTATIC, SENSOR, "exit", "()V", false);
                mv.visitInsn(ATHROW);
            }
            super.visitMaxs(maxStack, maxLocals);
        }
    }
}
