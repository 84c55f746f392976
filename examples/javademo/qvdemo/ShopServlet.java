package qvdemo;

import java.io.IOException;

import jakarta.servlet.ServletException;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * GET /checkout?order=n: checks the order out and shows the receipt as text (receipt.jsp);
 * GET /order?order=n does the same and shows it as an HTML page (order.jsp). The
 * context parameter "priceServer" (host:port of the native kit's sample server) makes the price
 * an outgoing call; without it the shop's list price is taken.
 */
public final class ShopServlet extends HttpServlet {
    private static final long serialVersionUID = 1L;
    private transient Shop shop;

    @Override
    public void init() {
        shop = new Shop(PriceClient.forAddress(getServletContext().getInitParameter("priceServer")));
    }

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response)
            throws ServletException, IOException {
        request.setAttribute("receipt", shop.checkout(orderOf(request.getParameter("order"))));
        String view = "/order".equals(request.getServletPath()) ? "/order.jsp" : "/receipt.jsp";
        request.getRequestDispatcher(view).forward(request, response);
    }

    static int orderOf(String text) {
        if (text == null) {
            return 1;
        }
        try {
            return Math.max(1, Integer.parseInt(text));
        } catch (NumberFormatException e) {
            return 1;
        }
    }
}
