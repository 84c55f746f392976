package qvtag;

import java.io.IOException;
import java.lang.reflect.Method;

import jakarta.servlet.Filter;
import jakarta.servlet.FilterChain;
import jakarta.servlet.ServletException;
import jakarta.servlet.ServletRequest;
import jakarta.servlet.ServletResponse;
import jakarta.servlet.http.HttpServletRequest;

/**
 * Hands the trace tag that a monitored web server in front forwards ("X-quorVanel: FW1;...") to
 * the agent's sensor helper, so that the request's transaction continues the web server's. Its
 * package lies outside the application's ("qvdemo"), whose methods the demo instruments: the
 * tag must be known before the first instrumented method starts the transaction. Without the
 * agent, or without the header, it only passes the request on.
 */
public final class IncomingTagFilter implements Filter {
    private static final Method ACCEPT = sensorAccept();

    @Override
    public void doFilter(ServletRequest request, ServletResponse response, FilterChain chain)
            throws IOException, ServletException {
        String tag = request instanceof HttpServletRequest ? ((HttpServletRequest) request).getHeader("X-quorVanel")
                                                           : null;
        if (ACCEPT != null && tag != null && tag.startsWith("FW")) {
            try {
                ACCEPT.invoke(null, tag);
            } catch (ReflectiveOperationException e) {
                // as without the agent
            }
        }
        chain.doFilter(request, response);
    }

    private static Method sensorAccept() {
        try {
            return Class.forName("com.quorvanel.diagnostics.agent.Sensor").getMethod("acceptIncomingTag", String.class);
        } catch (ReflectiveOperationException e) {
            return null;
        } catch (LinkageError e) {
            return null;
        }
    }
}
