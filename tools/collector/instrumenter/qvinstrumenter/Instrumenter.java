package qvinstrumenter;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The collector stand-in's instrumenter: one long-lived process that reads requests on stdin and
 * writes one answer per request on stdout (big-endian, every frame led by its int32 length).
 *
 * Request: int64 first method id; int16 pattern count P, P texts (method-name patterns, '*' for
 * any characters); int16 count Q and Q texts (patterns of the methods whose writes carry the
 * outgoing tag); int32 length N and the N bytes of a class file.
 * Answer: uint8 status, then
 *   0 instrumented: int32 length and the class file; int32 count M and M texts, the readable
 *     names of the instrumented methods, method i with id first + i (M is 0 for a class that
 *     only got tag placements);
 *   1 unchanged: no method matched and no tag placement applied;
 *   2 refused: one text, the reason (a class file ASM cannot read, a malformed request).
 * A text is an int16 length and UTF-8 bytes. A frame length outside 0..MAX_FRAME cannot be
 * skipped: the process answers 2 and ends with status 2. End of input ends it with status 0.
 */
public final class Instrumenter {
    static final int INSTRUMENTED = 0;
    static final int UNCHANGED = 1;
    static final int REFUSED = 2;
    static final int MAX_FRAME = 64 * 1024 * 1024 + 65536;
    static final int MAX_PATTERNS = 1024;

    private Instrumenter() {
    }

    public static void main(String[] args) throws IOException {
        DataInputStream in = new DataInputStream(new BufferedInputStream(new FileInputStream(FileDescriptor.in)));
        DataOutputStream out = new DataOutputStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out)));
        // Nothing but answers may reach stdout.
        System.setOut(System.err);
        while (true) {
            int length;
            try {
                length = in.readInt();
            } catch (EOFException e) {
                return;
            }
            if (length < 0 || length > MAX_FRAME) {
                writeFrame(out, refused("request length " + length + " outside 0.." + MAX_FRAME));
                System.exit(2);
            }
            byte[] request = new byte[length];
            in.readFully(request);
            writeFrame(out, answer(request));
        }
    }

    static byte[] answer(byte[] request) {
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(request));
            long firstId = in.readLong();
            int count = in.readShort();
            if (count < 0 || count > MAX_PATTERNS) {
                return refused("pattern count " + count + " outside 0.." + MAX_PATTERNS);
            }
            List<String> patterns = readTexts(in, count);
            int outgoingCount = in.readShort();
            if (outgoingCount < 0 || outgoingCount > MAX_PATTERNS) {
                return refused("outgoing pattern count " + outgoingCount + " outside 0.." + MAX_PATTERNS);
            }
            List<String> outgoing = readTexts(in, outgoingCount);
            int size = in.readInt();
            if (size < 0 || size > in.available()) {
                return refused("class file length " + size + " with " + in.available() + " bytes left");
            }
            byte[] classFile = new byte[size];
            in.readFully(classFile);
            SensorInserter result = SensorInserter.instrument(classFile, patterns, outgoing, firstId);
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            DataOutputStream out = new DataOutputStream(bytes);
            if (result.bytes == null) {
                out.writeByte(UNCHANGED);
                return bytes.toByteArray();
            }
            out.writeByte(INSTRUMENTED);
            out.writeInt(result.bytes.length);
            out.write(result.bytes);
            out.writeInt(result.methods.size());
            for (String method : result.methods) {
                writeText(out, method);
            }
            return bytes.toByteArray();
        } catch (IOException e) {
            return refused("malformed request: " + e);
        } catch (RuntimeException e) {
            // ASM's answer to a class file it cannot read.
            return refused("cannot instrument: " + e);
        }
    }

    static byte[] refused(String reason) {
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            DataOutputStream out = new DataOutputStream(bytes);
            out.writeByte(REFUSED);
            writeText(out, reason);
            return bytes.toByteArray();
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    private static List<String> readTexts(DataInputStream in, int count) throws IOException {
        List<String> texts = new ArrayList<String>();
        for (int i = 0; i < count; i++) {
            texts.add(readText(in));
        }
        return texts;
    }

    private static String readText(DataInputStream in) throws IOException {
        int length = in.readShort();
        if (length < 0) {
            throw new IOException("text length " + length);
        }
        byte[] bytes = new byte[length];
        in.readFully(bytes);
        return new String(bytes, StandardCharsets.UTF_8);
    }

    private static void writeText(DataOutputStream out, String text) throws IOException {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        int length = Math.min(bytes.length, Short.MAX_VALUE);
        out.writeShort(length);
        out.write(bytes, 0, length);
    }

    private static void writeFrame(DataOutputStream out, byte[] frame) throws IOException {
        out.writeInt(frame.length);
        out.write(frame);
        out.flush();
    }
}
