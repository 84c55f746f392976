package qvdemo;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;

/**
 * Asks the native kit's sample server for a price: one connection per call, the price protocol's
 * request in one write (a 30-byte trace-context field, then the order number as a big-endian
 * int32), the price (int32) back. The shop leaves the trace-context field zeroed: a tracer that
 * follows the call across processes may fill it, and without one the server's part stands alone.
 */
final class PriceClient {
    private static final int TRACE_CONTEXT_SIZE = 30;
    private static final int TIMEOUT_MILLISECONDS = 2000;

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
        byte[] request = new byte[TRACE_CONTEXT_SIZE + 4];
        for (int i = 0; i < 4; i++) {
            request[TRACE_CONTEXT_SIZE + i] = (byte) (order >>> (24 - 8 * i));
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
}
