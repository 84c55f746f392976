package qvdemo;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.reflect.Method;
import java.net.InetSocketAddress;
import java.net.Socket;

/**
 * Asks the native kit's sample server for a price: one connection per call, the 30-byte trace
 * tag of the outgoing call and the order number (big-endian int32) in one write, the price
 * (int32) back. The tag comes from the agent's sensor helper, which also records the link; when
 * there is no agent the tag is all zeroes and the server's part stands alone.
 */
final class PriceClient {
    private static final int TAG_SIZE = 30;
    private static final int TIMEOUT_MILLISECONDS = 2000;
    private static final Method OUTGOING_TAG = sensorLink();

    private final String host;
    private final int port;

    private PriceClient(String host, int port) {
        this.host = host;
        this.port = port;
    }

    /** A client for "host:port", or null for no address or one that cannot be read. */
    static PriceClient forAddress(String address) {
        if (address == null) {
            return null;
        }
        int colon = address.lastIndexOf(':');
        try {
            return colon > 0 ? new PriceClient(address.substring(0, colon), Integer.parseInt(address.substring(colon + 1)))
                             : null;
        } catch (NumberFormatException e) {
            return null;
        }
    }

    /** The price, or -1 when the server cannot be reached or does not answer in time. */
    int askPrice(int order) {
        byte[] request = new byte[TAG_SIZE + 4];
        System.arraycopy(outgoingTag(), 0, request, 0, TAG_SIZE);
        for (int i = 0; i < 4; i++) {
            request[TAG_SIZE + i] = (byte) (order >>> (24 - 8 * i));
        }
        Socket socket = new Socket();
        try {
            socket.connect(new InetSocketAddress(host, port), TIMEOUT_MILLISECONDS);
            socket.setSoTimeout(TIMEOUT_MILLISECONDS);
            OutputStream out = socket.getOutputStream();
            out.write(request);
            out.flush();
            return new DataInputStream(socket.getInputStream()).readInt();
        } catch (IOException e) {
            return -1;
        } finally {
            try {
                socket.close();
            } catch (IOException e) {
                // nothing more to do with it
            }
        }
    }

    private static byte[] outgoingTag() {
        if (OUTGOING_TAG != null) {
            try {
                Object tag = OUTGOING_TAG.invoke(null);
                if (tag instanceof byte[] && ((byte[]) tag).length == TAG_SIZE) {
                    return (byte[]) tag;
                }
            } catch (ReflectiveOperationException e) {
                // as without the agent
            }
        }
        return new byte[TAG_SIZE];
    }

    private static Method sensorLink() {
        try {
            return Class.forName("com.quorvanel.diagnostics.agent.Sensor").getMethod("linkOutgoingCall");
        } catch (ReflectiveOperationException e) {
            return null;
        } catch (LinkageError e) {
            return null;
        }
    }
}
